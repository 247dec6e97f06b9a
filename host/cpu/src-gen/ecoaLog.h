// Log lines of the platform: the formatters of container-level, module-state
// and module lines, and the sink that sends each line by its level to the
// console, to the monitoring channel (APOS channel 255, one line a datagram)
// or to both.
//
// Lines on the monitoring channel:
//   "$3_<instance>:<IDLE|READY|RUNNING>"                       module state
//   "$4_<GENERIC|pdTumblerix>~<Level1..3>/<s> <ns>:<message>"   container level
//   "$5_<pd>~<TRACE..FATAL>/<s> <ns>:<text>\n"                 module text
// Seconds and nanoseconds print as signed decimals.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "ECOA.h"

// The APOS channel of the monitoring lines; the protection domain's channel
// binding sends what it gets on it to the monitoring endpoint.
constexpr int ECOA_LOG_MONITORING_VC = 255;

// The tag of the container lines of the platform's shared units.
constexpr const char* kGenericLogTag = "GENERIC";

enum logLevel_t : uint32_t {
    LOG_LEVEL_TRACE = 0,  // module levels 0..5: console only
    LOG_LEVEL_DEBUG = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_WARNING = 3,
    LOG_LEVEL_ERROR = 4,
    LOG_LEVEL_FATAL = 5,
    LOG_LEVEL_CONTAINER_LEVEL_1 = 6,  // container levels 6..8: monitoring, then console
    LOG_LEVEL_CONTAINER_LEVEL_2 = 7,
    LOG_LEVEL_CONTAINER_LEVEL_3 = 8,
    LOG_LEVEL_CONTAINER_MONITOR = 9  // monitoring only
};

// The sink. logMessage is a terminated text of messageLen characters. Levels
// 6..8 are sent on the monitoring channel (exactly messageLen bytes) and then
// printed; 9 is only sent; 0..5 and anything above 9 are only printed. The
// console copy is printed as text (never as a format), one console record
// (ecoaConsole: it never waits for the console's reader).
// A failed send is ignored.
void ecoaLog(const char* logMessage, int messageLen, logLevel_t logLevel);

// "$4_GENERIC~<level>/<s> <ns>:<message>" for the platform's shared units,
// handed to ecoaLog at logLevel. A level other than 6..8 prints
// "logContainerLevelMessage - unhandled log level" and its number stands as
// the level name. The line is bounded by messageLen + 50 characters.
void logGenericContainerLevelMessage(const char* logMessage, int messageLen, logLevel_t logLevel);

// The same line with any tag: "$4_<tag>~...". The protection domain's own
// formatter (pdTumblerix_ecoaLog) is this with the tag "pdTumblerix".
void logTaggedContainerLevelMessage(const char* tag, const char* logMessage, int messageLen,
                                    logLevel_t logLevel);

// Formats like printf into a line of at most 255 characters (longer lines
// are cut) and logs it as logTaggedContainerLevelMessage does, at
// LOG_LEVEL_CONTAINER_LEVEL_1, with its exact length. The format adds no
// newline; nothing is logged when formatting fails.
void logFormattedContainerLevelMessage(const char* tag, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The same for a caller that has its arguments as a va_list.
void vlogFormattedContainerLevelMessage(const char* tag, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// "$3_<instanceName>:IDLE|READY|RUNNING" on the monitoring channel only; an
// unknown state is printed as its number.
void logModuleStateChange(ECOA_Platform__module_states_type moduleState, const char* instanceName);

// A module text (at most current_size characters of data, never beyond the
// 256, stopping at a NUL) as two lines with one time reading: on the console
// (at logLevel) "<s> seconds, <ns> nanoseconds:0:<level>:<node>:<pd>:<text>\n"
// and on the monitoring channel "$5_<pd>~<level>/<s> <ns>:<text>\n". Nothing is
// logged when the clock cannot be read. A level above 5 prints
// "logFormattedModuleMessage - unhandled log level" and its number stands as
// the level name.
void logFormattedModuleMessage(const ECOA__log log, logLevel_t logLevel, const char* nodeName,
                               const char* pdName);
