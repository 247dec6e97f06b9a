// ELI wire form of the ECOA basic types, written byte by byte so that the
// same bytes come out on little- and big-endian processors.
#include "ELI_ECOA__serialiser.h"

#include <cstring>

namespace {

// Stores the `width` low bytes of `value`, least significant first.
void putLittleEndian(uint64_t value, unsigned width, unsigned char** bufferptr) {
    // The start is kept in a local pointer so that the loop can index from it; the caller's cursor
    // moves once, after all bytes are stored.
    unsigned char* out = *bufferptr;
    for (unsigned k = 0; k < width; ++k) {
        // The shift brings byte k to the bottom and the cast drops everything above it: 0x1234
        // with width 2 is stored as 34 12. The width must not exceed 8, or the shift would reach
        // the 64 bits of value.
        out[k] = static_cast<unsigned char>(value >> (8 * k));
    }
    *bufferptr = out + width;
}

void putByte(unsigned char value, unsigned char** bufferptr) {
    putLittleEndian(value, 1, bufferptr);
}

// Takes the text by reference to avoid another copy of its character array; the two text types
// share the field names used here.
template <typename Text>
void putText(const Text& text, unsigned char** bufferptr) {
    // The limited size serves as both the length prefix and the copy count, so the two cannot
    // disagree: a current_size of 300 writes the length 256 and 256 characters.
    const ECOA__uint32 size =
        text.current_size > ECOA__LOG_MAXSIZE ? ECOA__LOG_MAXSIZE : text.current_size;
    // Must come before the copy, because it moves *bufferptr past the four length bytes to where
    // the characters belong. An empty text is these four zero bytes alone.
    serialise_ECOA__uint32(size, bufferptr);
    memcpy(*bufferptr, text.data, size);
    *bufferptr += size;
}

}  // namespace

void serialise_ECOA__boolean8(ECOA__boolean8 data, unsigned char** bufferptr) {
    putByte(data, bufferptr);
}
// The conversion to unsigned char keeps the bit pattern, so -127 is written as 0x81 and
// deserialise_ECOA__int8 gets the same value back.
void serialise_ECOA__int8(ECOA__int8 data, unsigned char** bufferptr) {
    putByte(static_cast<unsigned char>(data), bufferptr);
}
void serialise_ECOA__char8(ECOA__char8 data, unsigned char** bufferptr) {
    putByte(static_cast<unsigned char>(data), bufferptr);
}
void serialise_ECOA__byte(ECOA__byte data, unsigned char** bufferptr) {
    putByte(data, bufferptr);
}
// Going through the unsigned type of the same width gives the two's-complement pattern: -2 becomes
// 0xFFFE and is stored as FE FF. The wider signed types do the same.
void serialise_ECOA__int16(ECOA__int16 data, unsigned char** bufferptr) {
    putLittleEndian(static_cast<uint16_t>(data), 2, bufferptr);
}
void serialise_ECOA__int32(ECOA__int32 data, unsigned char** bufferptr) {
    putLittleEndian(static_cast<uint32_t>(data), 4, bufferptr);
}
void serialise_ECOA__int64(ECOA__int64 data, unsigned char** bufferptr) {
    putLittleEndian(static_cast<uint64_t>(data), 8, bufferptr);
}
void serialise_ECOA__uint8(ECOA__uint8 data, unsigned char** bufferptr) {
    putByte(data, bufferptr);
}
void serialise_ECOA__uint16(ECOA__uint16 data, unsigned char** bufferptr) {
    putLittleEndian(data, 2, bufferptr);
}
void serialise_ECOA__uint32(ECOA__uint32 data, unsigned char** bufferptr) {
    putLittleEndian(data, 4, bufferptr);
}
void serialise_ECOA__uint64(ECOA__uint64 data, unsigned char** bufferptr) {
    putLittleEndian(data, 8, bufferptr);
}

// Floating-point values travel as their bit patterns, never converted.
void serialise_ECOA__float32(ECOA__float32 data, unsigned char** bufferptr) {
    uint32_t bits;
    // Copying the bytes keeps the exact pattern, including signed zeros and NaN payloads, whereas
    // a cast to an integer would drop the fraction. 1.0 has the pattern 0x3F800000 and goes out as
    // 00 00 80 3F.
    memcpy(&bits, &data, sizeof bits);
    putLittleEndian(bits, 4, bufferptr);
}
void serialise_ECOA__double64(ECOA__double64 data, unsigned char** bufferptr) {
    uint64_t bits;
    memcpy(&bits, &data, sizeof bits);
    // The width of 8 must match the size of bits, as deserialise_ECOA__double64 reads that many
    // bytes back.
    putLittleEndian(bits, 8, bufferptr);
}

// Passes straight through because the type is ECOA__uint32 under another name; the value is not
// checked against a set of known codes.
void serialise_ECOA__return_status(ECOA__return_status data, unsigned char** bufferptr) {
    serialise_ECOA__uint32(data, bufferptr);
}
void serialise_ECOA__error_id(ECOA__error_id data, unsigned char** bufferptr) {
    serialise_ECOA__uint32(data, bufferptr);
}
void serialise_ECOA__error_type(ECOA__error_type data, unsigned char** bufferptr) {
    serialise_ECOA__uint32(data, bufferptr);
}
void serialise_ECOA__asset_id(ECOA__asset_id data, unsigned char** bufferptr) {
    serialise_ECOA__uint32(data, bufferptr);
}
void serialise_ECOA__asset_type(ECOA__asset_type data, unsigned char** bufferptr) {
    serialise_ECOA__uint32(data, bufferptr);
}
void serialise_ECOA__recovery_action_type(ECOA__recovery_action_type data,
                                          unsigned char** bufferptr) {
    serialise_ECOA__uint32(data, bufferptr);
}
void serialise_ECOA__seek_whence_type(ECOA__seek_whence_type data, unsigned char** bufferptr) {
    serialise_ECOA__uint32(data, bufferptr);
}

// The call order fixes the wire layout and must match deserialise_ECOA__hr_time: 1 s and 2 ns go
// out as 01 00 00 00 02 00 00 00. The other two time records use the same layout.
void serialise_ECOA__hr_time(ECOA__hr_time data, unsigned char** bufferptr) {
    serialise_ECOA__uint32(data.seconds, bufferptr);
    serialise_ECOA__uint32(data.nanoseconds, bufferptr);
}
void serialise_ECOA__global_time(ECOA__global_time data, unsigned char** bufferptr) {
    serialise_ECOA__uint32(data.seconds, bufferptr);
    serialise_ECOA__uint32(data.nanoseconds, bufferptr);
}
void serialise_ECOA__duration(ECOA__duration data, unsigned char** bufferptr) {
    serialise_ECOA__uint32(data.seconds, bufferptr);
    serialise_ECOA__uint32(data.nanoseconds, bufferptr);
}

// The record arrives by value, so the whole character array is copied on each call, however short
// the text. Limiting the size in putText leaves the caller's current_size unchanged.
void serialise_ECOA__log(ECOA__log data, unsigned char** bufferptr) {
    putText(data, bufferptr);
}
void serialise_ECOA__pinfo_filename(ECOA__pinfo_filename data, unsigned char** bufferptr) {
    putText(data, bufferptr);
}
