// The thread that serves timer expiries.
#include "pdTumblerix_Timer_Event_Handler.h"

#include "ecoaLogLimit.h"
#include "osl004_apos.h"
#include "pdTumblerix_Log.h"
#include "pdTumblerix_Timer_Event_Manager.h"

namespace {

// A wait that fails (the event queue could not be created, or its semaphore
// fails) may fail again at once: each failure is reported rate-limited and
// the handler pauses before it waits again, so that it neither floods the
// console nor takes the processor from the threads at its priority and below.
constexpr uint32_t kRetryNs = 100000000;  // 0.1 s

}  // namespace

void* pdTumblerix_Timer_Event_Handler__Event_Handler(void* /*unused*/) {
    for (;;) {
        Event_Type event;
        uint32_t timerID = 0;
        WFE_Status_Type status;
        Wait_For_Event(&event, &timerID, &status);
        if (status != Wait_For_Event_OK) {
            if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "Wait_For_Event failed")) {
                pdTumblerix_Log__Line("Wait_For_Event failed - status = %d\n",
                                      static_cast<int>(status));
            }
            Timeout_Type pause{0, kRetryNs};
            Sleep_Status_Type slept;
            Sleep(&pause, &slept);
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
