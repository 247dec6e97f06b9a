// The protection domain's container-level formatter.
#include "pdTumblerix_ecoaLog.h"

void logContainerLevelMessage(const char* logMessage, int messageLen, logLevel_t logLevel) {
    logTaggedContainerLevelMessage(kPdLogTag, logMessage, messageLen, logLevel);
}
