// PD ids to virtual channels.
#include "pdTumblerix_VC_IDS.h"

#include "pdTumblerix_Log.h"

ECOA__uint32 Get_Send_VC_ID(ECOA__uint32 pdID) {
    if (pdID == 0) {
        return VC_PF_MANAGER_SEND;
    }
    pdTumblerix_Log__Line("ERROR - failed to Get_Send_VC_ID for PD - %d\n", static_cast<int>(pdID));
    return VC_NONE;
}

ECOA__uint32 Get_Receive_VC_ID(ECOA__uint32 pdID) {
    pdTumblerix_Log__Line("ERROR - failed to Get_Receive_VC_ID for PD - %d\n",
                          static_cast<int>(pdID));
    return VC_NONE;
}
