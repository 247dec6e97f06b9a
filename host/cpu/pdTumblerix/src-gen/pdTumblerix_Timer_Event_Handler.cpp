// The thread that serves timer expiries.
#include "pdTumblerix_Timer_Event_Handler.h"

#include "osl004_apos.h"
#include "pdTumblerix_Log.h"
#include "pdTumblerix_Timer_Event_Manager.h"

// Blocks until an APOS timer expires, then asks the timer event manager for the record of that
// timer ID. Only the presence of a record matters: the values copied out are not used, and a
// missing one is logged. The manager's Initialise must have run before, because the look-up takes
// its semaphore.
void* pdTumblerix_Timer_Event_Handler__Event_Handler(void* /*unused*/) {
    for (;;) {
        Event_Type event;
        uint32_t timerID = 0;
        WFE_Status_Type status;
        Wait_For_Event(&event, &timerID, &status);
        if (status != Wait_For_Event_OK) {
            pdTumblerix_Log__Line("Wait_For_Event failed - status = %d\n",
                                  static_cast<int>(status));
            // No look-up here: a failed wait gives no expiry to look up.
            continue;
        }
        Timer_Type type;
        ECOA__uint32 compInstID, modInstID, operationID, serviceOpUID, seqNum;
        void* timerArgs;
        if (pdTumblerix_Timer_Event_Manager__Get_Timer(static_cast<int>(timerID), &type,
                                                       &compInstID, &modInstID, &operationID,
                                                       &serviceOpUID, &seqNum, &timerArgs) ==
            Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER) {
            pdTumblerix_Log__Line(
                "INFO - CAUGHT TIMER EXPIRED BUT RESPONSE ALREADY RECEIVED - timerID %d\n",
                static_cast<int>(timerID));
        }
    }
}
