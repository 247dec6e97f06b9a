// The component manager: start-up and restart of the module thread.
#include "Tumblerix_Manager.h"

#include "Tumblerix_Tumblerix_modMain_Inst_Controller.h"
#include "osl004_apos.h"

namespace {

// Shared by first start and restart; each call passes the same thread ID variable to
// Create_Thread, so a restart reuses it for the new thread.
bool createModuleThread() {
    Thread_Attr_Type attributes = {};
    attributes.Sched_Policy = Sched_FIFO;
    attributes.Sched_Priority = PD_RUNTIME_THREAD_PRIORITY;
    attributes.Stack_Size = PD_RUNTIME_THREAD_STACK_SIZE;
    Create_Thread_Status_Type status;
    Create_Thread(&attributes, Tumblerix_Tumblerix_modMain_Inst_Controller__ProcessQueue, nullptr,
                  &Tumblerix_Tumblerix_modMain_Inst_Controller__ProcessQueue_Thread_ID, &status);
    return status == Create_Thread_Call_OK;
}

}  // namespace

// Must succeed before Tumblerix_Manager__Start, because the module thread waits at once on the
// semaphore and queue created here.
bool Tumblerix_Manager__Initialise() {
    return Tumblerix_Tumblerix_modMain_Inst_Controller__Initialise();
}

bool Tumblerix_Manager__Start() {
    return createModuleThread();
}

// A snapshot taken with an acquire load; the state may change as soon as it is read.
bool Tumblerix_Manager__Running() {
    ECOA_Platform__module_states_type state;
    Tumblerix_Tumblerix_modMain_Inst_Controller__Get_Lifecycle_State(&state);
    return state == ECOA_Platform__module_states_type_RUNNING;
}

void Tumblerix_Manager__Raise_Fatal_Error(ECOA__uint32 moduleID) {
    // Must come before the new thread exists, since that thread reads the dead flag and drop count
    // without a lock. With 3 messages queued the count is 3: the next three entries taken count it
    // down to 0 undelivered, and the fourth clears the flag and is dispatched.
    Tumblerix_Tumblerix_modMain_Inst_Controller__Reinitialise();
    if (moduleID == 0) {
        createModuleThread();
    }
}
