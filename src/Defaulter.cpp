// Default values of the ECOA basic types, the time records, the texts and the
// component's types.
#include "Defaulter.h"

#include <limits>

void default_ECOA__boolean8(ECOA__boolean8* ptr) {
    *ptr = 0;
}
// 0x81 is 129, beyond a signed char's 127, so the cast keeps the bit pattern, which reads as 129 -
// 256 = -127.
void default_ECOA__int8(ECOA__int8* ptr) {
    *ptr = static_cast<ECOA__int8>(0x81);
}
void default_ECOA__char8(ECOA__char8* ptr) {
    *ptr = 0;
}
void default_ECOA__byte(ECOA__byte* ptr) {
    *ptr = 0;
}
void default_ECOA__int16(ECOA__int16* ptr) {
    *ptr = -32767;
}
void default_ECOA__int32(ECOA__int32* ptr) {
    *ptr = -2147483647;
}
// The positive literal is the largest 64-bit signed value and is then negated, so no step
// overflows.
void default_ECOA__int64(ECOA__int64* ptr) {
    *ptr = -9223372036854775807LL;
}
void default_ECOA__uint8(ECOA__uint8* ptr) {
    *ptr = 0;
}
void default_ECOA__uint16(ECOA__uint16* ptr) {
    *ptr = 0;
}
void default_ECOA__uint32(ECOA__uint32* ptr) {
    *ptr = 0;
}
void default_ECOA__uint64(ECOA__uint64* ptr) {
    *ptr = 0;
}
// lowest() is needed here because min() of a floating-point type is the smallest positive normal
// value, not the most negative one.
void default_ECOA__float32(ECOA__float32* ptr) {
    *ptr = std::numeric_limits<ECOA__float32>::lowest();
}
void default_ECOA__double64(ECOA__double64* ptr) {
    *ptr = std::numeric_limits<ECOA__double64>::lowest();
}

// The type is another name for ECOA__uint32, so the pointer passes on without a cast; the six
// functions after this one work the same way.
void default_ECOA__return_status(ECOA__return_status* ptr) {
    default_ECOA__uint32(ptr);
}
void default_ECOA__error_id(ECOA__error_id* ptr) {
    default_ECOA__uint32(ptr);
}
void default_ECOA__error_type(ECOA__error_type* ptr) {
    default_ECOA__uint32(ptr);
}
void default_ECOA__asset_id(ECOA__asset_id* ptr) {
    default_ECOA__uint32(ptr);
}
void default_ECOA__asset_type(ECOA__asset_type* ptr) {
    default_ECOA__uint32(ptr);
}
void default_ECOA__recovery_action_type(ECOA__recovery_action_type* ptr) {
    default_ECOA__uint32(ptr);
}
void default_ECOA__seek_whence_type(ECOA__seek_whence_type* ptr) {
    default_ECOA__uint32(ptr);
}

namespace {

// A template serves the three time records, which are separate types sharing the field names
// seconds and nanoseconds.
template <typename Time>
void defaultTime(Time* ptr) {
    default_ECOA__uint32(&ptr->seconds);
    default_ECOA__uint32(&ptr->nanoseconds);
}

template <typename Text>
void defaultText(Text* ptr) {
    default_ECOA__uint32(&ptr->current_size);
    // The loop takes its bound from the array type, so it clears all of data whatever current_size
    // held before, and no old characters remain behind the size of 0.
    for (ECOA__char8& c : ptr->data) {
        default_ECOA__char8(&c);
    }
}

}  // namespace

void default_ECOA__hr_time(ECOA__hr_time* ptr) {
    defaultTime(ptr);
}
void default_ECOA__global_time(ECOA__global_time* ptr) {
    defaultTime(ptr);
}
void default_ECOA__duration(ECOA__duration* ptr) {
    defaultTime(ptr);
}
void default_ECOA__log(ECOA__log* ptr) {
    defaultText(ptr);
}
void default_ECOA__pinfo_filename(ECOA__pinfo_filename* ptr) {
    defaultText(ptr);
}

// The state goes through the signed 8-bit default, so it starts as the byte 0x81 and not as 0.
void default_Tumblerix__State(Tumblerix__State* ptr) {
    default_ECOA__int8(ptr);
}
