// ECOA time services on the APOS clocks, and time arithmetic.
#include "ECOA_time_utils.h"

#include <cstdio>
#include <cstring>

#include "ecoaLog.h"

namespace {

constexpr ECOA__uint32 kNanosecondsPerSecond = 1000000000u;
constexpr ECOA__uint32 kResolutionNanoseconds = 1000u;

// The longest read-failure line, 45 characters, and its terminator fit.
constexpr size_t kReadFailureLineSize = 50;

// "<text>, <status>\n" as a container-level line.
void logReadFailure(const char* text, Time_Status_Type status) {
    char line[kReadFailureLineSize];
    std::snprintf(line, sizeof line, "%s, %d\n", text, static_cast<int>(status));
    // The length passed leaves out the terminator but includes the newline.
    logGenericContainerLevelMessage(line, static_cast<int>(std::strlen(line)),
                                    LOG_LEVEL_CONTAINER_LEVEL_1);
}

// Bridges the capitalised fields of Time_Type and the lower-case ones of the ECOA records; one
// template serves both ECOA__hr_time and ECOA__global_time.
template <typename Record>
void copyTime(const Time_Type& from, Record* to) {
    to->seconds = from.Seconds;
    to->nanoseconds = from.Nanoseconds;
}

// The subtraction rule on any record with seconds and nanoseconds.
void subtract(ECOA__uint32 s1, ECOA__uint32 ns1, ECOA__uint32 s2, ECOA__uint32 ns2, ECOA__uint32* s,
              ECOA__uint32* ns) {
    ECOA__uint32 secondsCarry = 0;
    // Borrows one second when the nanoseconds would go below zero. For 5 s 200 ns minus 3 s 700
    // ns, 200 - 700 wraps as unsigned and adding 1000000000 brings it back to 999999500; the
    // seconds give 5 - 3 - 1 = 1. Both nanosecond values must be below 1000000000 for the result
    // to be in range. If the second time is the later one, the seconds wrap to a large unsigned
    // number instead of turning negative.
    if (ns1 < ns2) {
        secondsCarry = 1;
        *ns = ns1 - ns2 + kNanosecondsPerSecond;
    } else {
        *ns = ns1 - ns2;
    }
    *s = s1 - s2 - secondsCarry;
}

}  // namespace

// The stamp comes from the relative local clock, not the absolute one, though the record type is
// the global one. A failure is reported by the status alone, with no log line, and leaves a zero
// stamp.
ECOA__return_status ECOA_setTimestamp(ECOA__global_time* ts) {
    Time_Type now{0, 0};
    Time_Status_Type status = Time_Resource_Not_Available;
    Get_Relative_Local_Time(&now, &status);
    if (status != Time_OK) {
        ts->seconds = 0;
        ts->nanoseconds = 0;
        return ECOA_TIME_READ_FAILED;
    }
    copyTime(now, ts);
    return 0;
}

// With no status to return, a failed read shows up as a zero time and a log line; a caller cannot
// tell that zero from a real reading of zero.
void ECOA_get_relative_local_time(ECOA__hr_time* relative_local_time) {
    Time_Type now{0, 0};
    Time_Status_Type status = Time_Resource_Not_Available;
    Get_Relative_Local_Time(&now, &status);
    if (status != Time_OK) {
        relative_local_time->seconds = 0;
        relative_local_time->nanoseconds = 0;
        logReadFailure("Get relative time failed", status);
        return;
    }
    copyTime(now, relative_local_time);
}

ECOA__return_status ECOA_get_absolute_system_time(ECOA__global_time* absolute_system_time) {
    Time_Type now{0, 0};
    // Preset to a failure value, so success is taken only from a Time_OK written by the call.
    Time_Status_Type status = Time_Resource_Not_Available;
    Get_Absolute_Local_Time(&now, &status);
    if (status != Time_OK) {
        absolute_system_time->seconds = 0;
        absolute_system_time->nanoseconds = 0;
        logReadFailure("Get absolute system time failed", status);
        return ECOA_TIME_READ_FAILED;
    }
    copyTime(now, absolute_system_time);
    return 0;
}

// UTC and absolute system time are one reading here, so a failed UTC read logs the absolute system
// time text.
ECOA__return_status ECOA_get_UTC_time(ECOA__global_time* utc_time) {
    return ECOA_get_absolute_system_time(utc_time);
}

// A fixed 1000 ns, the same for the three clocks; the clock itself is not asked.
void ECOA_get_relative_local_time_resolution(ECOA__duration* relative_local_time_resolution) {
    relative_local_time_resolution->seconds = 0;
    relative_local_time_resolution->nanoseconds = kResolutionNanoseconds;
}

void ECOA_get_UTC_time_resolution(ECOA__duration* utc_time_resolution) {
    utc_time_resolution->seconds = 0;
    utc_time_resolution->nanoseconds = kResolutionNanoseconds;
}

void ECOA_get_absolute_system_time_resolution(ECOA__duration* absolute_system_time_resolution) {
    absolute_system_time_resolution->seconds = 0;
    absolute_system_time_resolution->nanoseconds = kResolutionNanoseconds;
}

ECOA__duration ECOA_subtractTimes(ECOA__global_time timeOne, ECOA__global_time timeTwo) {
    ECOA__duration result{0, 0};
    subtract(timeOne.seconds, timeOne.nanoseconds, timeTwo.seconds, timeTwo.nanoseconds,
             &result.seconds, &result.nanoseconds);
    return result;
}

Time_Type ECOA__APOS__subtractTimes(Time_Type timeOne, Time_Type timeTwo) {
    Time_Type result{0, 0};
    subtract(timeOne.Seconds, timeOne.Nanoseconds, timeTwo.Seconds, timeTwo.Nanoseconds,
             &result.Seconds, &result.Nanoseconds);
    return result;
}

Time_Type ECOA__APOS__addTimes(Time_Type timeOne, Time_Type timeTwo) {
    Time_Type result{0, 0};
    ECOA__uint32 secondsCarry = 0;
    // The carry is decided before adding, by comparing with the room left below one second. For 1
    // s 600000000 ns plus 2 s 500000000 ns, 600000000 exceeds 499999999, so the result is 4 s
    // 100000000 ns. A sum of exactly one second also carries and leaves 0 ns.
    if (timeOne.Nanoseconds > (kNanosecondsPerSecond - 1) - timeTwo.Nanoseconds) {
        secondsCarry = 1;
        result.Nanoseconds = timeOne.Nanoseconds + timeTwo.Nanoseconds - kNanosecondsPerSecond;
    } else {
        result.Nanoseconds = timeOne.Nanoseconds + timeTwo.Nanoseconds;
    }
    // Seconds are 32 bits unsigned and wrap past 4294967295 without any report.
    result.Seconds = timeOne.Seconds + timeTwo.Seconds + secondsCarry;
    return result;
}

// Strictly later: equal times give 0. Nanoseconds count only when the seconds match, so both times
// need nanoseconds below one second for the order to be right.
ECOA__boolean8 ECOA__APOS__Time_More_Than(Time_Type timeOne, Time_Type timeTwo) {
    if (timeOne.Seconds > timeTwo.Seconds) {
        return 1;
    }
    if (timeOne.Seconds == timeTwo.Seconds && timeOne.Nanoseconds > timeTwo.Nanoseconds) {
        return 1;
    }
    return 0;
}
