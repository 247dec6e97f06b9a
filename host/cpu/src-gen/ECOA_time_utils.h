// The ECOA clocks over the APOS clock readings, their resolutions, and add,
// subtract and compare on times. No state: every operation is a plain
// function over values and caller-owned records.
//
// Times are normalised (nanoseconds 0..999999999); the arithmetic is on
// unsigned 32-bit fields and the seconds wrap modulo 2^32, never saturate.
#pragma once

#include "ECOA.h"
#include "osl004_apos.h"

// Result of a clock reading that failed.
constexpr ECOA__return_status ECOA_TIME_READ_FAILED = ECOA__return_status_NO_DATA;

// The relative local time into *ts: 0, or 8 with 0 s 0 ns when the clock
// cannot be read (nothing logged).
ECOA__return_status ECOA_setTimestamp(ECOA__global_time* ts);

// The relative local time; on a failed read 0 s 0 ns and the container-level
// line "Get relative time failed, <status>\n".
void ECOA_get_relative_local_time(ECOA__hr_time* relative_local_time);

// The absolute local time: 0, or 8 with 0 s 0 ns and the line "Get absolute
// system time failed, <status>\n".
ECOA__return_status ECOA_get_absolute_system_time(ECOA__global_time* absolute_system_time);

// Exactly ECOA_get_absolute_system_time.
ECOA__return_status ECOA_get_UTC_time(ECOA__global_time* utc_time);

// Each clock's resolution: 0 s 1000 ns.
void ECOA_get_relative_local_time_resolution(ECOA__duration* relative_local_time_resolution);
void ECOA_get_UTC_time_resolution(ECOA__duration* utc_time_resolution);
void ECOA_get_absolute_system_time_resolution(ECOA__duration* absolute_system_time_resolution);

// timeOne - timeTwo, borrowing a second when the nanoseconds run short. A
// later timeTwo wraps the seconds: read them as signed for the true difference.
ECOA__duration ECOA_subtractTimes(ECOA__global_time timeOne, ECOA__global_time timeTwo);
Time_Type ECOA__APOS__subtractTimes(Time_Type timeOne, Time_Type timeTwo);

// timeOne + timeTwo, carrying a second when the nanoseconds pass 999999999.
Time_Type ECOA__APOS__addTimes(Time_Type timeOne, Time_Type timeTwo);

// 1 when timeOne is strictly later than timeTwo, else 0.
ECOA__boolean8 ECOA__APOS__Time_More_Than(Time_Type timeOne, Time_Type timeTwo);
