// Fuzz target: reads a payload of ECOA values of every type from hostile
// bytes, as a receiver of an ELI payload would, and checks each value
// against the bytes it came from.
//
// The input is a sequence of records: one byte choosing the type (modulo the
// number of types), then the value's wire bytes. A record whose value the
// remaining input cannot hold ends the run: the readers take no length, so
// their caller makes sure the bytes are there, and so does this target.
//
// Every value is read from storage of exactly the input's size and into
// storage of exactly the value's size, so a read or a write one byte too far
// is seen by the address sanitizer. Each value must move the cursor by its
// wire width, and writing it back must give the bytes it was read from
// (texts longer than their 256 characters are kept to 256).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ELI_ECOA__deserialiser.h"
#include "ELI_ECOA__serialiser.h"
#include "ELI_In__deserialiser.h"
#include "ELI_Out__serialiser.h"

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

uint32_t readU32(const unsigned char* at) {
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// One fixed-width type: read it, check the cursor, write it back, compare.
template <typename T, void (*Read)(unsigned char**, T*), void (*Write)(T, unsigned char**)>
bool fixed(unsigned char*& at, const unsigned char* end, size_t width) {
    if (static_cast<size_t>(end - at) < width) {
        return false;
    }
    auto value = std::make_unique<T>();
    unsigned char* cursor = at;
    Read(&cursor, value.get());
    check(cursor == at + width);
    std::vector<unsigned char> back(width);
    unsigned char* out = back.data();
    Write(*value, &out);
    check(out == back.data() + width);
    check(memcmp(back.data(), at, width) == 0);
    at = cursor;
    return true;
}

// A time record: eight bytes, seconds then nanoseconds, each of them kept.
template <typename T, void (*Read)(unsigned char**, T*), void (*Write)(T, unsigned char**)>
bool time(unsigned char*& at, const unsigned char* end) {
    if (end - at < 8) {
        return false;
    }
    auto value = std::make_unique<T>();
    unsigned char* cursor = at;
    Read(&cursor, value.get());
    check(cursor == at + 8);
    check(value->seconds == readU32(at) && value->nanoseconds == readU32(at + 4));
    unsigned char back[8];
    unsigned char* out = back;
    Write(*value, &out);
    check(out == back + 8 && memcmp(back, at, 8) == 0);
    at = cursor;
    return true;
}

// A text: the announced length, then as many characters; at most 256 kept,
// the rest of the record left as it was, the cursor past every character.
template <typename T, void (*Read)(unsigned char**, T*), void (*Write)(T, unsigned char**)>
bool text(unsigned char*& at, const unsigned char* end) {
    if (end - at < 4) {
        return false;
    }
    const uint32_t announced = readU32(at);
    if (static_cast<size_t>(end - at) - 4 < announced) {
        return false;
    }
    auto value = std::make_unique<T>();
    memset(value.get(), 0x5A, sizeof(T));
    unsigned char* cursor = at;
    Read(&cursor, value.get());
    check(cursor == at + 4 + announced);
    const uint32_t kept = announced < ECOA__LOG_MAXSIZE ? announced : ECOA__LOG_MAXSIZE;
    check(value->current_size == kept);
    check(memcmp(value->data, at + 4, kept) == 0);
    for (uint32_t i = kept; i < ECOA__LOG_MAXSIZE; ++i) {
        check(value->data[i] == 0x5A);
    }
    std::vector<unsigned char> back(4 + kept);
    unsigned char* out = back.data();
    Write(*value, &out);
    check(out == back.data() + back.size());
    check(readU32(back.data()) == kept && memcmp(back.data() + 4, at + 4, kept) == 0);
    at = cursor;
    return true;
}

// Reads one value of the type `selector` picks; false when the input ends.
bool one(uint8_t selector, unsigned char*& at, const unsigned char* end) {
    switch (selector % 26) {
        case 0:
            return fixed<ECOA__boolean8, deserialise_ECOA__boolean8, serialise_ECOA__boolean8>(
                at, end, 1);
        case 1:
            return fixed<ECOA__int8, deserialise_ECOA__int8, serialise_ECOA__int8>(at, end, 1);
        case 2:
            return fixed<ECOA__char8, deserialise_ECOA__char8, serialise_ECOA__char8>(at, end, 1);
        case 3:
            return fixed<ECOA__byte, deserialise_ECOA__byte, serialise_ECOA__byte>(at, end, 1);
        case 4:
            return fixed<ECOA__int16, deserialise_ECOA__int16, serialise_ECOA__int16>(at, end, 2);
        case 5:
            return fixed<ECOA__int32, deserialise_ECOA__int32, serialise_ECOA__int32>(at, end, 4);
        case 6:
            return fixed<ECOA__int64, deserialise_ECOA__int64, serialise_ECOA__int64>(at, end, 8);
        case 7:
            return fixed<ECOA__uint8, deserialise_ECOA__uint8, serialise_ECOA__uint8>(at, end, 1);
        case 8:
            return fixed<ECOA__uint16, deserialise_ECOA__uint16, serialise_ECOA__uint16>(at, end,
                                                                                         2);
        case 9:
            return fixed<ECOA__uint32, deserialise_ECOA__uint32, serialise_ECOA__uint32>(at, end,
                                                                                         4);
        case 10:
            return fixed<ECOA__uint64, deserialise_ECOA__uint64, serialise_ECOA__uint64>(at, end,
                                                                                         8);
        case 11:  // every bit pattern, the NaNs included, travels unchanged
            return fixed<ECOA__float32, deserialise_ECOA__float32, serialise_ECOA__float32>(at, end,
                                                                                            4);
        case 12:
            return fixed<ECOA__double64, deserialise_ECOA__double64, serialise_ECOA__double64>(
                at, end, 8);
        case 13:
            return fixed<ECOA__return_status, deserialise_ECOA__return_status,
                         serialise_ECOA__return_status>(at, end, 4);
        case 14:
            return fixed<ECOA__error_id, deserialise_ECOA__error_id, serialise_ECOA__error_id>(
                at, end, 4);
        case 15:
            return fixed<ECOA__error_type, deserialise_ECOA__error_type,
                         serialise_ECOA__error_type>(at, end, 4);
        case 16:
            return fixed<ECOA__asset_id, deserialise_ECOA__asset_id, serialise_ECOA__asset_id>(
                at, end, 4);
        case 17:
            return fixed<ECOA__asset_type, deserialise_ECOA__asset_type,
                         serialise_ECOA__asset_type>(at, end, 4);
        case 18:
            return fixed<ECOA__recovery_action_type, deserialise_ECOA__recovery_action_type,
                         serialise_ECOA__recovery_action_type>(at, end, 4);
        case 19:
            return fixed<ECOA__seek_whence_type, deserialise_ECOA__seek_whence_type,
                         serialise_ECOA__seek_whence_type>(at, end, 4);
        case 20:
            return time<ECOA__hr_time, deserialise_ECOA__hr_time, serialise_ECOA__hr_time>(at, end);
        case 21:
            return time<ECOA__global_time, deserialise_ECOA__global_time,
                        serialise_ECOA__global_time>(at, end);
        case 22:
            return time<ECOA__duration, deserialise_ECOA__duration, serialise_ECOA__duration>(at,
                                                                                              end);
        case 23:
            return text<ECOA__log, deserialise_ECOA__log, serialise_ECOA__log>(at, end);
        case 24:
            return text<ECOA__pinfo_filename, deserialise_ECOA__pinfo_filename,
                        serialise_ECOA__pinfo_filename>(at, end);
        default:
            return fixed<Tumblerix__State, deserialise_Tumblerix__State,
                         serialise_Tumblerix__State>(at, end, 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The payload in storage of its exact size.
    std::unique_ptr<unsigned char[]> payload(new unsigned char[size ? size : 1]);
    memcpy(payload.get(), data, size);
    unsigned char* at = payload.get();
    const unsigned char* end = payload.get() + size;
    while (at < end) {
        const uint8_t selector = *at++;
        if (!one(selector, at, end)) {
            break;
        }
    }
    return 0;
}
