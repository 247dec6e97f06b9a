// PD ids to virtual channels.
#include "pdTumblerix_VC_IDS.h"

#include "ecoaLogLimit.h"
#include "pdTumblerix_Log.h"

namespace {
// A message from a PD without a channel asks for these: rate-limited.
ecoaLogLimit_Kind noSendVcLimit{"pdTumblerix", "VC_IDS: no send channel"};
ecoaLogLimit_Kind noReceiveVcLimit{"pdTumblerix", "VC_IDS: no receive channel"};
}  // namespace

ECOA__uint32 Get_Send_VC_ID(ECOA__uint32 pdID) {
    if (pdID == 0) {
        return VC_PF_MANAGER_SEND;
    }
    if (ecoaLogLimit__Admit(&noSendVcLimit)) {
        pdTumblerix_Log__Line("ERROR - failed to Get_Send_VC_ID for PD - %d\n",
                              static_cast<int>(pdID));
    }
    return VC_NONE;
}

ECOA__uint32 Get_Receive_VC_ID(ECOA__uint32 pdID) {
    if (ecoaLogLimit__Admit(&noReceiveVcLimit)) {
        pdTumblerix_Log__Line("ERROR - failed to Get_Receive_VC_ID for PD - %d\n",
                              static_cast<int>(pdID));
    }
    return VC_NONE;
}
