// Formatting of log lines into bounded buffers of the call, and their sink.
#include "ecoaLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ecoaConsole.h"
#include "osl004_apos.h"

namespace {

// Indexed directly by the module level's value, so the order must follow LOG_LEVEL_TRACE (0) to
// LOG_LEVEL_FATAL (5).
const char* const moduleLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
// Indexed by the level less LOG_LEVEL_CONTAINER_LEVEL_1: level 7 gives index 1, "Level2".
const char* const containerLevelNames[] = {"Level1", "Level2", "Level3"};

// A level name, or the level's number in `spare` for a level without one.
struct LevelName {
    // Room for the ten digits of 4294967295 and the terminator.
    char spare[12];
    // Points to a static name or into this record's own spare, so a copied record would still
    // point into the original. It is therefore filled in place.
    const char* text;
};

void nameByNumber(LevelName* name, logLevel_t level) {
    std::snprintf(name->spare, sizeof name->spare, "%u", static_cast<unsigned>(level));
    name->text = name->spare;
}

// The length snprintf produced, held to what the buffer kept.
int keptLength(int produced, size_t bufferSize) {
    if (produced < 0) {
        return 0;
    }
    // snprintf returns the length the whole text would have had: 300 for a 256-byte buffer becomes
    // 255, the characters really there.
    return produced < static_cast<int>(bufferSize) ? produced : static_cast<int>(bufferSize) - 1;
}

// Prefix "$4_" + the longest tag and level name + two 10-digit numbers and the
// separators stays within this, terminator included.
constexpr int kContainerPrefixRoom = 50;
constexpr size_t kModuleLineSize = 512;
constexpr size_t kStateLineSize = 255;
constexpr size_t kFormattedLineSize = 256;

}  // namespace

void ecoaLog(const char* logMessage, int messageLen, logLevel_t logLevel) {
    const unsigned level = logLevel;
    const bool toMonitoring =
        level >= LOG_LEVEL_CONTAINER_LEVEL_1 && level <= LOG_LEVEL_CONTAINER_MONITOR;
    const bool toConsole = level != LOG_LEVEL_CONTAINER_MONITOR;
    if (toMonitoring) {
        SMNB_Status_Type status;
        Send_Message_Non_Blocking(ECOA_LOG_MONITORING_VC, logMessage, messageLen, &status);
    }
    if (toConsole) {
        // The console copy runs to the terminator, not to messageLen, so a text without its NUL
        // would be read past its end.
        ecoaConsole__Write(logMessage, std::strlen(logMessage));
    }
}

void logTaggedContainerLevelMessage(const char* tag, const char* logMessage, int messageLen,
                                    logLevel_t logLevel) {
    LevelName name{};
    if (logLevel >= LOG_LEVEL_CONTAINER_LEVEL_1 && logLevel <= LOG_LEVEL_CONTAINER_LEVEL_3) {
        name.text = containerLevelNames[logLevel - LOG_LEVEL_CONTAINER_LEVEL_1];
    } else {
        ecoaConsole__Line("logContainerLevelMessage - unhandled log level");
        nameByNumber(&name, logLevel);
    }
    // The status is not looked at here: a failed reading does not hold the line back, unlike in
    // logFormattedModuleMessage.
    Time_Type now{};
    Time_Status_Type timeStatus;
    Get_Absolute_Local_Time(&now, &timeStatus);

    // Short lines are formatted on the stack; only a long message needs the heap.
    const size_t size = static_cast<size_t>(messageLen > 0 ? messageLen : 0) + kContainerPrefixRoom;
    // A messageLen of 462 needs exactly 512 bytes and stays here; 463 goes to the heap.
    char small[512];
    std::unique_ptr<char[]> large;
    char* line = small;
    if (size > sizeof small) {
        large.reset(new char[size]);
        line = large.get();
    }
    // The bound is size, not the buffer's own: with a messageLen of 10 the whole line gets 60
    // bytes even on the stack, so an understated messageLen can cut the message.
    int produced =
        std::snprintf(line, size, "$4_%s~%s/%d %d:%s", tag, name.text,
                      static_cast<int>(now.Seconds), static_cast<int>(now.Nanoseconds), logMessage);
    ecoaLog(line, keptLength(produced, size), logLevel);
}

void logGenericContainerLevelMessage(const char* logMessage, int messageLen, logLevel_t logLevel) {
    logTaggedContainerLevelMessage(kGenericLogTag, logMessage, messageLen, logLevel);
}

void vlogFormattedContainerLevelMessage(const char* tag, const char* format, va_list args) {
    char line[kFormattedLineSize];
    const int produced = std::vsnprintf(line, sizeof line, format, args);
    if (produced < 0) {
        return;
    }
    // At most 255 characters arrive here, so 305 bytes are enough and this path never allocates.
    // The text is passed on as an argument of "%s", so a percent sign in it is not interpreted
    // again.
    logTaggedContainerLevelMessage(tag, line, keptLength(produced, sizeof line),
                                   LOG_LEVEL_CONTAINER_LEVEL_1);
}

void logFormattedContainerLevelMessage(const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlogFormattedContainerLevelMessage(tag, format, args);
    va_end(args);
}

void logModuleStateChange(ECOA_Platform__module_states_type moduleState, const char* instanceName) {
    static const char* const stateNames[] = {"IDLE", "READY", "RUNNING"};
    char line[kStateLineSize];
    int produced;
    if (moduleState <= ECOA_Platform__module_states_type_RUNNING) {
        produced =
            std::snprintf(line, sizeof line, "$3_%s:%s", instanceName, stateNames[moduleState]);
    } else {
        produced = std::snprintf(line, sizeof line, "$3_%s:%u", instanceName,
                                 static_cast<unsigned>(moduleState));
    }
    ecoaLog(line, keptLength(produced, sizeof line), LOG_LEVEL_CONTAINER_MONITOR);
}

void logFormattedModuleMessage(const ECOA__log log, logLevel_t logLevel, const char* nodeName,
                               const char* pdName) {
    char text[ECOA__LOG_MAXSIZE + 1];
    // current_size is held to the array before it is used as a bound: 300 would read as 256.
    const ECOA__uint32 size =
        log.current_size < ECOA__LOG_MAXSIZE ? log.current_size : ECOA__LOG_MAXSIZE;
    ECOA__uint32 used = 0;
    // The bound is tested first, so data is never read at index size.
    while (used < size && log.data[used] != '\0') {
        text[used] = log.data[used];
        ++used;
    }
    text[used] = '\0';

    LevelName name{};
    if (logLevel <= LOG_LEVEL_FATAL) {
        name.text = moduleLevelNames[logLevel];
    } else {
        ecoaConsole__Line("logFormattedModuleMessage - unhandled log level");
        nameByNumber(&name, logLevel);
    }
    Time_Type now{};
    Time_Status_Type timeStatus;
    Get_Absolute_Local_Time(&now, &timeStatus);
    // Leaves before either line is written, so console and monitoring get both or neither. The
    // notice of an unhandled level has already been printed by then.
    if (timeStatus != Time_OK) {
        return;
    }
    // Seconds from 2^31 up print negative: 3000000000 appears as -1294967296.
    const int seconds = static_cast<int>(now.Seconds);
    const int nanoseconds = static_cast<int>(now.Nanoseconds);
    char line[kModuleLineSize];
    int produced = std::snprintf(line, sizeof line, "%d seconds, %d nanoseconds:0:%s:%s:%s:%s\n",
                                 seconds, nanoseconds, name.text, nodeName, pdName, text);
    // The caller's level chooses the route: 0 to 5 reach the console only, while 6 to 8 would send
    // this form on the monitoring channel too.
    ecoaLog(line, keptLength(produced, sizeof line), logLevel);
    // Overwrites the buffer of the first line, which relies on ecoaLog being done with it on
    // return.
    produced = std::snprintf(line, sizeof line, "$5_%s~%s/%d %d:%s\n", pdName, name.text, seconds,
                             nanoseconds, text);
    ecoaLog(line, keptLength(produced, sizeof line), LOG_LEVEL_CONTAINER_MONITOR);
}
