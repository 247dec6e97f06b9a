// Container-level log lines of the protection domain's own units:
// "$4_pdTumblerix~<level>/<s> <ns>:<message>", to monitoring and console.
#pragma once

#include "ecoaLog.h"

// The tag of the protection domain's own container lines.
constexpr const char* kPdLogTag = "pdTumblerix";

// As logGenericContainerLevelMessage, with the tag "pdTumblerix".
void logContainerLevelMessage(const char* logMessage, int messageLen, logLevel_t logLevel);
