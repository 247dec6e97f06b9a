// The ECOA basic types, the time records, the log text and the other small
// records that every unit of the platform, the container and the wire layer
// share. Widths are fixed by the type names, whatever the processor.
#pragma once

#include <cstdint>

typedef uint8_t ECOA__boolean8;
typedef char ECOA__int8;  // a character type: unsigned on the target, so compare as bytes
typedef char ECOA__char8;
typedef uint8_t ECOA__byte;
typedef int16_t ECOA__int16;
typedef int32_t ECOA__int32;
typedef int64_t ECOA__int64;
typedef uint8_t ECOA__uint8;
typedef uint16_t ECOA__uint16;
typedef uint32_t ECOA__uint32;
typedef uint64_t ECOA__uint64;
typedef float ECOA__float32;
typedef double ECOA__double64;

static_assert(sizeof(ECOA__float32) == 4, "ECOA__float32 must be IEEE 754 binary32");
static_assert(sizeof(ECOA__double64) == 8, "ECOA__double64 must be IEEE 754 binary64");

constexpr ECOA__boolean8 ECOA__FALSE = 0;
constexpr ECOA__boolean8 ECOA__TRUE = 1;

// Result of the operations that can fail; 0 is success. Each value has one
// name, whichever unit returns it.
typedef ECOA__uint32 ECOA__return_status;
constexpr ECOA__return_status ECOA__return_status_OK = 0;
// A context file could not be written or read.
constexpr ECOA__return_status ECOA__return_status_FAILED = 1;
// No timer has the identifier given.
constexpr ECOA__return_status ECOA__return_status_INVALID_IDENTIFIER = 4;
// Nothing to give: the clock could not be read, a file had no data left or
// refused a seek.
constexpr ECOA__return_status ECOA__return_status_NO_DATA = 8;
// Not possible now: a timer still runs, or the module cannot take a message
// (not running, or its queue for that kind is full).
constexpr ECOA__return_status ECOA__return_status_NOT_AVAILABLE = 9;
// A parameter outside its range: a seek target outside the file, a timer
// request with a bad value.
constexpr ECOA__return_status ECOA__return_status_INVALID_PARAMETER = 10;

// The lock component's door state: 0 open, 1 locked.
typedef ECOA__int8 Tumblerix__State;

typedef ECOA__uint32 ECOA__error_id;
typedef ECOA__uint32 ECOA__error_type;
typedef ECOA__uint32 ECOA__asset_id;
typedef ECOA__uint32 ECOA__asset_type;
typedef ECOA__uint32 ECOA__recovery_action_type;

// Origin of a file seek: 0 start, 1 current position, 2 end.
typedef ECOA__uint32 ECOA__seek_whence_type;
constexpr ECOA__seek_whence_type ECOA__seek_whence_type_SEEK_SET = 0;
constexpr ECOA__seek_whence_type ECOA__seek_whence_type_SEEK_CUR = 1;
constexpr ECOA__seek_whence_type ECOA__seek_whence_type_SEEK_END = 2;

// Time records: whole seconds, then nanoseconds 0 to 999999999.
struct ECOA__hr_time {  // a reading of the local clock
    ECOA__uint32 seconds;
    ECOA__uint32 nanoseconds;
};
struct ECOA__global_time {  // absolute system time and UTC time
    ECOA__uint32 seconds;
    ECOA__uint32 nanoseconds;
};
struct ECOA__duration {  // a length of time
    ECOA__uint32 seconds;
    ECOA__uint32 nanoseconds;
};

// A text of at most 256 characters, not terminated.
constexpr ECOA__uint32 ECOA__LOG_MAXSIZE = 256;
struct ECOA__log {
    ECOA__uint32 current_size;
    ECOA__char8 data[ECOA__LOG_MAXSIZE];
};
struct ECOA__pinfo_filename {
    ECOA__uint32 current_size;
    ECOA__char8 data[ECOA__LOG_MAXSIZE];
};

// Lifecycle state of a module instance.
typedef ECOA__uint32 ECOA_Platform__module_states_type;
constexpr ECOA_Platform__module_states_type ECOA_Platform__module_states_type_IDLE = 0;
constexpr ECOA_Platform__module_states_type ECOA_Platform__module_states_type_READY = 1;
constexpr ECOA_Platform__module_states_type ECOA_Platform__module_states_type_RUNNING = 2;
