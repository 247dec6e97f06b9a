// The default value of every ECOA basic type and of the component's types.
// Unsigned numbers, booleans, characters, bytes, time records and texts
// default to zero; signed integers to the lowest value of the range
// symmetric about zero (one above the two's-complement minimum);
// floating-point values to the most negative finite value.
#pragma once

#include "ECOA.h"

void default_ECOA__boolean8(ECOA__boolean8* ptr);  // 0
void default_ECOA__int8(ECOA__int8* ptr);          // the byte 0x81 (-127 where char is signed)
void default_ECOA__char8(ECOA__char8* ptr);        // 0
void default_ECOA__byte(ECOA__byte* ptr);          // 0
void default_ECOA__int16(ECOA__int16* ptr);        // -32767
void default_ECOA__int32(ECOA__int32* ptr);        // -2147483647
void default_ECOA__int64(ECOA__int64* ptr);        // -9223372036854775807
void default_ECOA__uint8(ECOA__uint8* ptr);        // 0
void default_ECOA__uint16(ECOA__uint16* ptr);      // 0
void default_ECOA__uint32(ECOA__uint32* ptr);      // 0
void default_ECOA__uint64(ECOA__uint64* ptr);      // 0
void default_ECOA__float32(ECOA__float32* ptr);    // -3.4028234663852886e38, bits 0xFF7FFFFF
void default_ECOA__double64(
    ECOA__double64* ptr);  // -1.7976931348623157e308, bits 0xFFEFFFFFFFFFFFFF

// The types defined as ECOA__uint32: 0.
void default_ECOA__return_status(ECOA__return_status* ptr);
void default_ECOA__error_id(ECOA__error_id* ptr);
void default_ECOA__error_type(ECOA__error_type* ptr);
void default_ECOA__asset_id(ECOA__asset_id* ptr);
void default_ECOA__asset_type(ECOA__asset_type* ptr);
void default_ECOA__recovery_action_type(ECOA__recovery_action_type* ptr);
void default_ECOA__seek_whence_type(ECOA__seek_whence_type* ptr);

// Records, field by field: 0 s and 0 ns; a text of size 0 with all 256
// characters 0.
void default_ECOA__hr_time(ECOA__hr_time* ptr);
void default_ECOA__global_time(ECOA__global_time* ptr);
void default_ECOA__duration(ECOA__duration* ptr);
void default_ECOA__log(ECOA__log* ptr);
void default_ECOA__pinfo_filename(ECOA__pinfo_filename* ptr);

void default_Tumblerix__State(Tumblerix__State* ptr);  // as ECOA__int8
