// Formatted container-level log lines of the PD runtime.
#include "pdTumblerix_Log.h"

#include <cstdarg>
#include <cstdio>

#include "pdTumblerix_ecoaLog.h"

void pdTumblerix_Log__Line(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    if (n >= static_cast<int>(sizeof line)) {
        n = static_cast<int>(sizeof line) - 1;
    }
    logContainerLevelMessage(line, n, LOG_LEVEL_CONTAINER_LEVEL_1);
}
