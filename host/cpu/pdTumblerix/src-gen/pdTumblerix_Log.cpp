// Formatted container-level log lines of the PD runtime.
#include "pdTumblerix_Log.h"

#include <cstdarg>

#include "pdTumblerix_ecoaLog.h"

void pdTumblerix_Log__Line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlogFormattedContainerLevelMessage(kPdLogTag, format, args);
    va_end(args);
}
