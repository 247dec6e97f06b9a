// Start-up of the protection-domain runtime, sequence numbers and delays.
#include "pdTumblerix_PD_Controller.h"

#include <pthread.h>
#include <sched.h>

#include "Tumblerix_Manager.h"
#include "osl004_apos.h"
#include "pdTumblerix_ELI_Support.h"
#include "pdTumblerix_Log.h"
#include "pdTumblerix_PD_Manager.h"
#include "pdTumblerix_Timer_Event_Handler.h"
#include "pdTumblerix_Timer_Event_Manager.h"
#include "pdTumblerix_VC_IDS.h"

// Brings the runtime up in one pass on the calling thread, then offers sequence numbers and sleeps
// to the running threads. Start-up order matters: semaphores are created ahead of the threads and
// sends that need them, and this PD is marked up last, because the inbound dispatch discards
// messages until then. The sequence counter is shared state, read and advanced under its
// semaphore.
ECOA__uint32 Sequence_Number = 1;
// Holds -1 until start-up creates the semaphore, so no number may be requested before that.
int Sequence_Number_Access_Semaphore = -1;

namespace {

constexpr uint8_t kStartupPriority = PD_RUNTIME_THREAD_PRIORITY - 1;  // below the runtime threads
// How long start-up waits for the module to run before it gives up (it runs
// within microseconds once its thread has taken INITIALIZE and START), and
// how often it looks meanwhile.
constexpr uint32_t kModuleStartLooks = 5000;
constexpr uint32_t kModuleStartLookNs = 1000000;  // 1 ms: 5 s in all

// The ELI receive thread's argument; lives as long as the thread.
int* vcID_pfManager = nullptr;

// Waits, at most 5 s, for the module to run: a lock whose module never
// runs refuses every key, and must not tell the peer it is up.
bool moduleRuns() {
    for (uint32_t look = 0; look < kModuleStartLooks; ++look) {
        if (Tumblerix_Manager__Running()) {
            return true;
        }
        Timeout_Type pause{0, kModuleStartLookNs};
        Sleep_Status_Type slept;
        Sleep(&pause, &slept);
    }
    return Tumblerix_Manager__Running();
}

void raiseStartupThread() {
    sched_param param{};
    param.sched_priority = Scale_ThreadPriority(kStartupPriority, SCHED_FIFO);
    // The call returns its error code directly; on failure the thread keeps its former priority
    // and start-up continues.
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
        pdTumblerix_Log__Line("ERROR - (SELF) pthread_setschedparam\n");
    }
}

}  // namespace

const char* pdTumblerix_PD_Controller__Initialise() {
    constexpr const char* kNoThread = "a thread of the runtime could not be created";
    Thread_Attr_Type attributes{};
    attributes.Sched_Policy = Sched_FIFO;
    attributes.Stack_Size = PD_RUNTIME_THREAD_STACK_SIZE;

    raiseStartupThread();

    Create_Semaphore_Status_Type created;
    Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &Sequence_Number_Access_Semaphore, &created);
    if (created != Create_Semaphore_OK) {
        pdTumblerix_Log__Line("ERROR - creating Sequence_Number_Access_Semaphore\n");
    }

    pdTumblerix_PD_Manager__Initialise();
    if (!Tumblerix_Manager__Initialise()) {
        return "the module's queue or semaphores could not be created";
    }
    if (!Tumblerix_Manager__Start()) {
        return kNoThread;
    }

    pdTumblerix_Timer_Event_Manager__Initialise();
    attributes.Sched_Priority = PD_RUNTIME_THREAD_PRIORITY;
    int threadID = 0;
    Create_Thread_Status_Type threadStatus;
    Create_Thread(&attributes, pdTumblerix_Timer_Event_Handler__Event_Handler, nullptr, &threadID,
                  &threadStatus);
    if (threadStatus != Create_Thread_Call_OK) {
        return kNoThread;
    }

    pdTumblerix_delay(0, 200000);  // 0.2 ms

    if (!pdTumblerix_ELI_Support__Initialise()) {
        return "the ELI send semaphore could not be created";
    }
    vcID_pfManager = new int(static_cast<int>(VC_PF_MANAGER_RECEIVE));
    attributes.Sched_Priority = PD_RUNTIME_THREAD_PRIORITY;
    Create_Thread(&attributes, pdTumblerix_ELI_Support__ReceiveELIMessage, vcID_pfManager,
                  &threadID, &threadStatus);
    if (threadStatus != Create_Thread_Call_OK) {
        return kNoThread;
    }

    if (!moduleRuns()) {
        return "the module did not start: INITIALIZE or START was not handled within 5 s";
    }

    pdTumblerix_PD_Manager__Send_PD_Status(PD_PEER);  // still down
    pdTumblerix_PD_Manager__Set_PD_Status(PD_OWN, ELI_Message__PlatformStatus_UP);
    return nullptr;
}

void pdTumblerix_PD_Controller__Allocate_Sequence_Number(ECOA__uint32* SeqNum) {
    Wait_For_Semaphore_Status_Type waited;
    Wait_For_Semaphore(Sequence_Number_Access_Semaphore, &APOS_NO_LIMIT_TIMEOUT, &waited);
    *SeqNum = Sequence_Number;
    Sequence_Number = Sequence_Number + 1;
    // After 0xFFFFFFFE is given out the counter reaches 0xFFFFFFFF and is reset before the
    // semaphore is released, so no other caller sees that value.
    if (Sequence_Number == 0xFFFFFFFF) {
        Sequence_Number = 1;
    }
    Post_Semaphore_Status_Type posted;
    Post_Semaphore(Sequence_Number_Access_Semaphore, &posted);
}

void pdTumblerix_delay(uint32_t seconds, uint32_t nanoseconds) {
    Timeout_Type timeout{seconds, nanoseconds};
    Sleep_Status_Type status;
    Sleep(&timeout, &status);
    // A failed sleep is not retried, so the pause can be shorter than asked and callers cannot
    // rely on it for ordering.
    if (status != Sleep_Call_OK) {
        pdTumblerix_Log__Line("Sleep failed - %d\n", static_cast<int>(status));
    }
}
