// ECOA basic types read back from their ELI wire form, byte by byte, so that
// little- and big-endian processors read the same values.
#include "ELI_ECOA__deserialiser.h"

#include <cstring>

namespace {

// Reads `width` bytes, least significant first.
uint64_t getLittleEndian(unsigned width, unsigned char** bufferptr) {
    const unsigned char* in = *bufferptr;
    // Must start at zero because the loop only ORs bits in; for widths below 8 the upper bytes
    // stay zero.
    uint64_t value = 0;
    for (unsigned k = 0; k < width; ++k) {
        // The byte is widened before the shift, since a plain int could not be shifted by 32 or
        // more. The bytes 34 12 with width 2 give 0x34 | 0x1200 = 0x1234. A width above 8 would
        // shift past the 64 bits.
        value |= static_cast<uint64_t>(in[k]) << (8 * k);
    }
    *bufferptr += width;
    return value;
}

unsigned char getByte(unsigned char** bufferptr) {
    return static_cast<unsigned char>(getLittleEndian(1, bufferptr));
}

// Shared by the two text types, which both take ECOA__LOG_MAXSIZE as the capacity of data.
template <typename Text>
void getText(unsigned char** bufferptr, Text* text) {
    ECOA__uint32 announced;
    // Reading the length moves the cursor by four, so *bufferptr points at the first character
    // when the copy below starts.
    deserialise_ECOA__uint32(bufferptr, &announced);
    // Two lengths are needed from here on: an announced 300 keeps 256 characters in data, while
    // the cursor still advances by 300.
    const ECOA__uint32 kept = announced > ECOA__LOG_MAXSIZE ? ECOA__LOG_MAXSIZE : announced;
    // No terminating zero is added; readers of the text must go by current_size.
    memcpy(text->data, *bufferptr, kept);
    text->current_size = kept;
    *bufferptr += announced;
}

}  // namespace

void deserialise_ECOA__boolean8(unsigned char** bufferptr, ECOA__boolean8* data) {
    *data = getByte(bufferptr);
}
// The cast restores the sign from the bit pattern: 0x81 becomes -127 where the type is signed.
void deserialise_ECOA__int8(unsigned char** bufferptr, ECOA__int8* data) {
    *data = static_cast<ECOA__int8>(getByte(bufferptr));
}
void deserialise_ECOA__char8(unsigned char** bufferptr, ECOA__char8* data) {
    *data = static_cast<ECOA__char8>(getByte(bufferptr));
}
void deserialise_ECOA__byte(unsigned char** bufferptr, ECOA__byte* data) {
    *data = getByte(bufferptr);
}
// The value arrives zero-extended in 64 bits, and narrowing to the signed type brings the sign
// back: the bytes FE FF give 0xFFFE, which becomes -2. The 32-bit and 64-bit versions rely on the
// same step.
void deserialise_ECOA__int16(unsigned char** bufferptr, ECOA__int16* data) {
    *data = static_cast<ECOA__int16>(getLittleEndian(2, bufferptr));
}
void deserialise_ECOA__int32(unsigned char** bufferptr, ECOA__int32* data) {
    *data = static_cast<ECOA__int32>(getLittleEndian(4, bufferptr));
}
void deserialise_ECOA__int64(unsigned char** bufferptr, ECOA__int64* data) {
    *data = static_cast<ECOA__int64>(getLittleEndian(8, bufferptr));
}
void deserialise_ECOA__uint8(unsigned char** bufferptr, ECOA__uint8* data) {
    *data = getByte(bufferptr);
}
void deserialise_ECOA__uint16(unsigned char** bufferptr, ECOA__uint16* data) {
    *data = static_cast<ECOA__uint16>(getLittleEndian(2, bufferptr));
}
void deserialise_ECOA__uint32(unsigned char** bufferptr, ECOA__uint32* data) {
    *data = static_cast<ECOA__uint32>(getLittleEndian(4, bufferptr));
}
void deserialise_ECOA__uint64(unsigned char** bufferptr, ECOA__uint64* data) {
    *data = getLittleEndian(8, bufferptr);
}

// Bit patterns in, never converted.
void deserialise_ECOA__float32(unsigned char** bufferptr, ECOA__float32* data) {
    // The bytes 00 00 80 3F give the pattern 0x3F800000, which is 1.0. Assigning bits to *data
    // instead of copying its bytes would convert the number and yield 1065353216.0.
    const uint32_t bits = static_cast<uint32_t>(getLittleEndian(4, bufferptr));
    memcpy(data, &bits, sizeof bits);
}
void deserialise_ECOA__double64(unsigned char** bufferptr, ECOA__double64* data) {
    // The integer and the floating-point value must both be eight bytes wide for this copy to fill
    // the target exactly.
    const uint64_t bits = getLittleEndian(8, bufferptr);
    memcpy(data, &bits, sizeof bits);
}

// The pointer passes on without a cast because the type is ECOA__uint32 under another name; any
// 32-bit value is accepted, with no check against a set of known codes.
void deserialise_ECOA__return_status(unsigned char** bufferptr, ECOA__return_status* data) {
    deserialise_ECOA__uint32(bufferptr, data);
}
void deserialise_ECOA__error_id(unsigned char** bufferptr, ECOA__error_id* data) {
    deserialise_ECOA__uint32(bufferptr, data);
}
void deserialise_ECOA__error_type(unsigned char** bufferptr, ECOA__error_type* data) {
    deserialise_ECOA__uint32(bufferptr, data);
}
void deserialise_ECOA__asset_id(unsigned char** bufferptr, ECOA__asset_id* data) {
    deserialise_ECOA__uint32(bufferptr, data);
}
void deserialise_ECOA__asset_type(unsigned char** bufferptr, ECOA__asset_type* data) {
    deserialise_ECOA__uint32(bufferptr, data);
}
void deserialise_ECOA__recovery_action_type(unsigned char** bufferptr,
                                            ECOA__recovery_action_type* data) {
    deserialise_ECOA__uint32(bufferptr, data);
}
void deserialise_ECOA__seek_whence_type(unsigned char** bufferptr, ECOA__seek_whence_type* data) {
    deserialise_ECOA__uint32(bufferptr, data);
}

// The order of the two calls is the wire layout, since each one advances the cursor by four;
// swapping them would exchange the fields. Nanoseconds are stored as received, without a range
// check. The other two time records follow the same pattern.
void deserialise_ECOA__hr_time(unsigned char** bufferptr, ECOA__hr_time* data) {
    deserialise_ECOA__uint32(bufferptr, &data->seconds);
    deserialise_ECOA__uint32(bufferptr, &data->nanoseconds);
}
void deserialise_ECOA__global_time(unsigned char** bufferptr, ECOA__global_time* data) {
    deserialise_ECOA__uint32(bufferptr, &data->seconds);
    deserialise_ECOA__uint32(bufferptr, &data->nanoseconds);
}
void deserialise_ECOA__duration(unsigned char** bufferptr, ECOA__duration* data) {
    deserialise_ECOA__uint32(bufferptr, &data->seconds);
    deserialise_ECOA__uint32(bufferptr, &data->nanoseconds);
}

// Characters of data beyond the received length keep their earlier content, so a caller wanting
// them zero should run default_ECOA__log first.
void deserialise_ECOA__log(unsigned char** bufferptr, ECOA__log* data) {
    getText(bufferptr, data);
}
void deserialise_ECOA__pinfo_filename(unsigned char** bufferptr, ECOA__pinfo_filename* data) {
    getText(bufferptr, data);
}
