// PD ids to virtual channels.
#include "pdTumblerix_VC_IDS.h"

#include "ecoaLogLimit.h"
#include "pdTumblerix_Log.h"

namespace {
// A message from a PD without a channel asks for these: rate-limited.
}  // namespace

ECOA__uint32 Get_Send_VC_ID(ECOA__uint32 pdID) {
    if (pdID == 0) {
        return VC_PF_MANAGER_SEND;
    }
    if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "VC_IDS: no send channel")) {
        pdTumblerix_Log__Line("ERROR - failed to Get_Send_VC_ID for PD - %d\n",
                              static_cast<int>(pdID));
    }
    return VC_NONE;
}

ECOA__uint32 Get_Receive_VC_ID(ECOA__uint32 pdID) {
    if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "VC_IDS: no receive channel")) {
        pdTumblerix_Log__Line("ERROR - failed to Get_Receive_VC_ID for PD - %d\n",
                              static_cast<int>(pdID));
    }
    return VC_NONE;
}
