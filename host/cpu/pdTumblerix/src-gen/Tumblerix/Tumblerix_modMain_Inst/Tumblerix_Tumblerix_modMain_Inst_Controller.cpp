// The module instance controller: FIFO, limits, lifecycle and module thread.
#include "Tumblerix_Tumblerix_modMain_Inst_Controller.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "Tumblerix_Tumblerix_modMain_t_ILI.h"
#include "ecoaLog.h"
#include "ecoaLogLimit.h"
#include "osl004_apos.h"
#include "pdTumblerix_ecoaLog.h"

// Null until Initialise creates the queue. Threads that queue events reach it only after they have
// seen RUNNING, which is what makes reading it without a lock work.
Message_Queue_ID_Type Tumblerix_Tumblerix_modMain_Inst__QueueID = nullptr;
// The one context that dispatch hands to the module's handlers. Reinitialise leaves it alone, so
// its contents outlive a change of module thread.
Tumblerix_modMain_Im__context Tumblerix_Tumblerix_modMain_Inst_context = {};
ECOA__int32 Tumblerix_Tumblerix_modMain_Inst_Controller__ProcessQueue_Thread_ID = 0;

namespace {

// For each operation, the number of messages waiting and the most that may wait. A count goes up
// before its message is sent and down once the message is received.
Tumblerix_Tumblerix_modMain_Inst_FIFO_Queue_Size_List_Type
    Tumblerix_Tumblerix_modMain_Inst_FIFOSizeList;
// Held around each change of a count in the list above; reading a count does not take it.
int Tumblerix_Tumblerix_modMain_Inst_FIFOSizeListSemaphore = -1;
// Holds one unit for each activating message posted and not yet waited for; the module thread
// sleeps on it.
int Tumblerix_Tumblerix_modMain_Inst_ActivatingQueueCountingSemaphore = -1;
// Written by the module thread, read by the queueing side without a lock: one
// atomic word. Written with release and read with acquire, so that a thread
// that sees RUNNING also sees the queue and limits the start-up set before
// the module thread began (the panel key listener starts before them).
std::atomic<ECOA_Platform__module_states_type> Tumblerix_Tumblerix_modMain_Inst_moduleState{
    ECOA_Platform__module_states_type_IDLE};

// Touched only by the module thread (the next module thread starts after the
// fatal-error path has set them).
ECOA__boolean8 Tumblerix_Tumblerix_modMain_Inst_ModuleDead = 0;
// How many entries, queued before a fatal error, the new module thread still has to drop. It has a
// meaning only while ModuleDead is set.
ECOA__int32 Tumblerix_Tumblerix_modMain_Inst_CurrentQueueSize = 0;
// The entry being handled. It lives outside ProcessQueue because Reinitialise must be able to
// release its block when the handler is abandoned.
ILI_Message queueEntry = {};

Client_Lookup_List_Type Tumblerix_Tumblerix_modMain_Inst_Controller_clientLookupList;

constexpr char kInstanceName[] = "Tumblerix/Tumblerix_modMain_Inst";

constexpr ECOA__uint32 kEventLimit = 8;
constexpr uint32_t kReceiveRetryNs = 10000000;  // 10 ms, also between lifecycle sends
constexpr int kLifecycleSendTries = 100;
constexpr int kFifoWaitTries = 100;
constexpr ECOA__uint32 kLifecycleLimit = 1;

// Relies on the lifecycle operations having adjacent ids from INITIALIZE to SHUTDOWN; an event
// given an id in that range would skip the checks in Queue_Message.
bool isLifecycle(ECOA__int32 id) {
    return id >= Tumblerix_Tumblerix_modMain_t_ILI_INITIALIZE &&
           id <= Tumblerix_Tumblerix_modMain_t_ILI_SHUTDOWN;
}

// Guards the index into the size list: ids from 0 to Count - 1 pass, negative ones do not.
bool isKnown(ECOA__int32 id) {
    return id >= 0 && static_cast<ECOA__uint32>(id) < Tumblerix_Tumblerix_modMain_t_ILI_Count;
}

ECOA_Platform__module_states_type currentState() {
    return Tumblerix_Tumblerix_modMain_Inst_moduleState.load(std::memory_order_acquire);
}

// Changes the state without a log line; Update_Lifecycle_State is the variant that logs.
void setState(ECOA_Platform__module_states_type state) {
    Tumblerix_Tumblerix_modMain_Inst_moduleState.store(state, std::memory_order_release);
}

// Failure lines are formatted into a buffer of this size (terminator
// included); the longest of them, with the longest operation name, is far
// shorter.
constexpr size_t kFailureLineSize = 255;

// One container-level failure line.
__attribute__((format(printf, 1, 2))) void logFailure(const char* format, ...) {
    char line[kFailureLineSize];
    va_list args;
    va_start(args, format);
    int produced = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // A negative result means that formatting failed, so the buffer is not used.
    if (produced < 0) {
        return;
    }
    // The length is measured in the buffer because vsnprintf returns what the whole text would
    // have needed: for a text of 300 characters it returns 300, but the line holds 254.
    logContainerLevelMessage(line, static_cast<int>(strlen(line)), LOG_LEVEL_CONTAINER_LEVEL_1);
}

// Works for messages without a block too, as free accepts null. Clearing the pointer lets the same
// entry be released again, which happens when Reinitialise runs after a block is already gone.
void releaseBlock(ILI_Message* message) {
    free(message->messageDataPointer);
    message->messageDataPointer = nullptr;
}

void postActivation() {
    Post_Semaphore_Status_Type status;
    Post_Semaphore(Tumblerix_Tumblerix_modMain_Inst_ActivatingQueueCountingSemaphore, &status);
}

// For operations without parameters. The result of Queue_Message is dropped, so a refusal shows
// only in the rate-limited log line.
void queueWithoutBlock(ECOA__int32 id) {
    ILI_Message message = {};
    message.messageID = id;
    message.messageDataPointer = nullptr;
    Tumblerix_Tumblerix_modMain_Inst_Controller__Queue_Message(&message, 1);
}

// Runs one entry on the module thread. Lifecycle operations depend on the dead flag, events on the
// RUNNING state; both are read once, before the handler can change them. An entry that fails its
// test is dropped silently, and the caller releases its block either way.
void dispatch(const ILI_Message& entry) {
    Tumblerix_modMain_Im__context* context = &Tumblerix_Tumblerix_modMain_Inst_context;
    bool alive = Tumblerix_Tumblerix_modMain_Inst_ModuleDead == 0;
    bool running = currentState() == ECOA_Platform__module_states_type_RUNNING;
    switch (entry.messageID) {
        case Tumblerix_Tumblerix_modMain_t_ILI_INITIALIZE:
            if (alive) {
                Tumblerix_modMain_Im__INITIALIZE__received(context);
                // The state moves on only after the module's handler has returned, here and in the
                // other lifecycle cases.
                Tumblerix_Tumblerix_modMain_Inst_Controller__Update_Lifecycle_State(
                    ECOA_Platform__module_states_type_READY);
                // START is not run from here but sent through the queue, so it is handled in a
                // later pass of ProcessQueue, after whatever was queued before it.
                Tumblerix_Tumblerix_modMain_Inst_Controller__START_received();
            }
            break;
        case Tumblerix_Tumblerix_modMain_t_ILI_START:
            if (alive) {
                Tumblerix_modMain_Im__START__received(context);
                // Keys are accepted from this point on, so none can reach the module before its
                // START handler has finished.
                Tumblerix_Tumblerix_modMain_Inst_Controller__Update_Lifecycle_State(
                    ECOA_Platform__module_states_type_RUNNING);
            }
            break;
        case Tumblerix_Tumblerix_modMain_t_ILI_STOP:
            if (alive) {
                Tumblerix_modMain_Im__STOP__received(context);
                // Keys still queued behind a STOP are received and counted off as usual, but the
                // running test above drops them.
                Tumblerix_Tumblerix_modMain_Inst_Controller__Update_Lifecycle_State(
                    ECOA_Platform__module_states_type_READY);
            }
            break;
        case Tumblerix_Tumblerix_modMain_t_ILI_SHUTDOWN:
            if (alive) {
                Tumblerix_modMain_Im__SHUTDOWN__received(context);
                Tumblerix_Tumblerix_modMain_Inst_Controller__Update_Lifecycle_State(
                    ECOA_Platform__module_states_type_IDLE);
            }
            break;
        case Tumblerix_Tumblerix_modMain_t_ILI_digit:
            // A digit whose block could not be allocated has no key to hand on.
            if (running && entry.messageDataPointer != nullptr) {
                // The cast holds because digit messages are built only with this parameter block.
                // The block still belongs to the entry; ProcessQueue frees it after the handler
                // returns.
                auto* params = static_cast<Tumblerix_Tumblerix_modMain_t_ILI_digit_params*>(
                    entry.messageDataPointer);
                Tumblerix_modMain_Im__digit__received(context, params->ch);
            }
            break;
        case Tumblerix_Tumblerix_modMain_t_ILI_lock:
            if (running) {
                Tumblerix_modMain_Im__lock__received(context);
            }
            break;
        case Tumblerix_Tumblerix_modMain_t_ILI_reset:
            if (running) {
                Tumblerix_modMain_Im__reset__received(context);
            }
            break;
        default:
            break;
    }
}

// Moves the count of waiting operations of kind ID by delta, under its lock.
void changeFifo(ECOA__int32 ID, ECOA__int32 delta) {
    if (!isKnown(ID)) {
        return;
    }
    // A count that is not moved holds a place for good (or frees one that is
    // taken): the wait is tried again while it fails (each failed wait has
    // paused), and the count moved in the end whatever the wait gave; the
    // semaphore is posted only when it was taken.
    Wait_For_Semaphore_Status_Type waitStatus;
    for (int tries = 0; tries < kFifoWaitTries; ++tries) {
        Wait_For_Semaphore(Tumblerix_Tumblerix_modMain_Inst_FIFOSizeListSemaphore,
                           &APOS_NO_LIMIT_TIMEOUT, &waitStatus);
        if (waitStatus == Wait_For_Semaphore_OK) {
            break;
        }
    }
    std::atomic<ECOA__uint32>& count =
        Tumblerix_Tumblerix_modMain_Inst_FIFOSizeList[ID].currentSize;
    count.store(count.load(std::memory_order_relaxed) + static_cast<ECOA__uint32>(delta),
                std::memory_order_relaxed);
    if (waitStatus == Wait_For_Semaphore_OK) {
        Post_Semaphore_Status_Type postStatus;
        Post_Semaphore(Tumblerix_Tumblerix_modMain_Inst_FIFOSizeListSemaphore, &postStatus);
    }
}

}  // namespace

bool Tumblerix_Tumblerix_modMain_Inst_Controller__Initialise() {
    bool whole = true;
    Create_Message_Queue_Status_Type queueStatus;
    Create_Message_Queue(Tumblerix_Tumblerix_modMain_Inst_Queue_Length, sizeof(ILI_Message),
                         &Tumblerix_Tumblerix_modMain_Inst__QueueID, &queueStatus);
    whole = whole && queueStatus == Create_Message_Queue_OK;  // the queue has said why

    for (Client_Lookup_Type& entry : Tumblerix_Tumblerix_modMain_Inst_Controller_clientLookupList) {
        entry.ID = Client_Lookup_Free;
        entry.clientInfo = {};
    }

    for (ECOA__uint32 id = 0; id < Tumblerix_Tumblerix_modMain_t_ILI_Count; ++id) {
        fifoSizeType& size = Tumblerix_Tumblerix_modMain_Inst_FIFOSizeList[id];
        size.currentSize.store(0, std::memory_order_relaxed);
        size.maxSize = isLifecycle(static_cast<ECOA__int32>(id)) ? kLifecycleLimit : kEventLimit;
    }

    Create_Semaphore_Status_Type semaphoreStatus;
    Create_Semaphore(1, 1, Queuing_Discipline_FIFO,
                     &Tumblerix_Tumblerix_modMain_Inst_FIFOSizeListSemaphore, &semaphoreStatus);
    if (semaphoreStatus != Create_Semaphore_OK) {
        logFailure("ERROR - creating Tumblerix_Tumblerix_modMain_Inst_FIFOSizeListSemaphore\n");
        whole = false;
    }
    Create_Semaphore(0, Tumblerix_Tumblerix_modMain_Inst_Queue_Length, Queuing_Discipline_FIFO,
                     &Tumblerix_Tumblerix_modMain_Inst_ActivatingQueueCountingSemaphore,
                     &semaphoreStatus);
    if (semaphoreStatus != Create_Semaphore_OK) {
        logFailure("ERROR creating Activating Queue Counting Semaphore\n");
        whole = false;
    }

    if (!whole) {
        return false;  // the module could never run: nothing to initialise
    }
    Tumblerix_Tumblerix_modMain_Inst_Controller__INITIALIZE_received();
    return true;
}

ECOA__return_status Tumblerix_Tumblerix_modMain_Inst_Controller__Queue_Message(
    ILI_Message* iliMessage, ECOA__boolean8 isActivating) {
    iliMessage->isActivating = isActivating;
    const ECOA__int32 id = iliMessage->messageID;
    Send_Message_Queue_Status_Type sendStatus;

    if (isLifecycle(id)) {
        Tumblerix_Tumblerix_modMain_Inst_Controller__Increment_FIFO(id);
        // A lifecycle message lost to a failing semaphore would leave the
        // module never running: its send is tried again, 10 ms apart, for
        // about a second (a queue that was never created is not).
        Send_Message_Queue(Tumblerix_Tumblerix_modMain_Inst__QueueID, iliMessage,
                           sizeof(ILI_Message), &sendStatus);
        for (int tries = 1;
             sendStatus != Send_Message_Queue_OK &&
             Tumblerix_Tumblerix_modMain_Inst__QueueID != nullptr && tries < kLifecycleSendTries;
             ++tries) {
            Timeout_Type pause{0, kReceiveRetryNs};
            Sleep_Status_Type slept;
            Sleep(&pause, &slept);
            Send_Message_Queue(Tumblerix_Tumblerix_modMain_Inst__QueueID, iliMessage,
                               sizeof(ILI_Message), &sendStatus);
        }
        postActivation();
        return Tumblerix_Tumblerix_modMain_Inst_Queued;
    }

    // Keys come from the panel port, which anyone on the host can send to:
    // the lines of their refusals are rate-limited.
    const char* name =
        Tumblerix_Tumblerix_modMain_t_ILI_Get_ILI_Name(static_cast<ECOA__uint32>(id));
    if (currentState() != ECOA_Platform__module_states_type_RUNNING) {
        if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "Tumblerix_modMain_Inst: not running")) {
            logFailure("%s in Tumblerix Tumblerix_modMain_Inst not queued as not running\n", name);
        }
        releaseBlock(iliMessage);
        return Tumblerix_Tumblerix_modMain_Inst_Refused;
    }
    if (Tumblerix_Tumblerix_modMain_Inst_Controller_isQueueFull(static_cast<ECOA__uint32>(id))) {
        if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "Tumblerix_modMain_Inst: Queue Full")) {
            logFailure("Queue Full for %s in Tumblerix Tumblerix_modMain_Inst\n", name);
        }
        releaseBlock(iliMessage);
        return Tumblerix_Tumblerix_modMain_Inst_Refused;
    }

    Tumblerix_Tumblerix_modMain_Inst_Controller__Increment_FIFO(id);
    Send_Message_Queue(Tumblerix_Tumblerix_modMain_Inst__QueueID, iliMessage, sizeof(ILI_Message),
                       &sendStatus);
    if (sendStatus != Send_Message_Queue_OK) {
        // Not queued: it must neither hold a place in the count nor wake the
        // module thread for a message that is not there.
        Tumblerix_Tumblerix_modMain_Inst_Controller__Decrement_FIFO(id);
        if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "Tumblerix_modMain_Inst: failed to queue")) {
            logFailure(
                "ERROR - Failed to queue message in "
                "Tumblerix_Tumblerix_modMain_Inst_Controller__Queue_Message\n");
        }
        releaseBlock(iliMessage);
        return Tumblerix_Tumblerix_modMain_Inst_Refused;
    }
    if (isActivating) {
        postActivation();
    }
    return Tumblerix_Tumblerix_modMain_Inst_Queued;
}

ECOA__boolean8 Tumblerix_Tumblerix_modMain_Inst_Controller_isQueueFull(ECOA__uint32 ID) {
    if (ID >= Tumblerix_Tumblerix_modMain_t_ILI_Count) {
        // An unknown id is reported as full, which makes Queue_Message refuse it and keeps the
        // list from being read out of range.
        return 1;
    }
    const fifoSizeType& size = Tumblerix_Tumblerix_modMain_Inst_FIFOSizeList[ID];
    return size.currentSize.load(std::memory_order_relaxed) >= size.maxSize ? 1 : 0;
}

void Tumblerix_Tumblerix_modMain_Inst_Controller__Increment_FIFO(ECOA__int32 ID) {
    changeFifo(ID, 1);
}

void Tumblerix_Tumblerix_modMain_Inst_Controller__Decrement_FIFO(ECOA__int32 ID) {
    changeFifo(ID, -1);
}

void* Tumblerix_Tumblerix_modMain_Inst_Controller__ProcessQueue(void*) {
    for (;;) {
        bool activated = false;
        Wait_For_Semaphore_Status_Type waitStatus;
        Wait_For_Semaphore(Tumblerix_Tumblerix_modMain_Inst_ActivatingQueueCountingSemaphore,
                           &APOS_NO_LIMIT_TIMEOUT, &waitStatus);
        while (!activated) {
            Receive_Message_Queue_Status_Type receiveStatus;
            Receive_Message_Queue(Tumblerix_Tumblerix_modMain_Inst__QueueID, &queueEntry,
                                  sizeof(ILI_Message), &receiveStatus);
            if (receiveStatus != Receive_Message_Queue_OK) {
                // The buffer still holds the previous entry, already counted
                // off and released: take nothing from it, and receive again,
                // after a pause: a receive that fails may fail again at once.
                Timeout_Type pause{0, kReceiveRetryNs};
                Sleep_Status_Type slept;
                Sleep(&pause, &slept);
                continue;
            }
            activated = queueEntry.isActivating != 0;
            Tumblerix_Tumblerix_modMain_Inst_Controller__Decrement_FIFO(queueEntry.messageID);
            if (Tumblerix_Tumblerix_modMain_Inst_ModuleDead) {
                if (Tumblerix_Tumblerix_modMain_Inst_CurrentQueueSize == 0) {
                    Tumblerix_Tumblerix_modMain_Inst_ModuleDead = 0;
                } else {
                    Tumblerix_Tumblerix_modMain_Inst_CurrentQueueSize -= 1;
                }
            }
            dispatch(queueEntry);
            releaseBlock(&queueEntry);
        }
    }
}

void Tumblerix_Tumblerix_modMain_Inst_Controller__INITIALIZE_received() {
    queueWithoutBlock(Tumblerix_Tumblerix_modMain_t_ILI_INITIALIZE);
}

void Tumblerix_Tumblerix_modMain_Inst_Controller__START_received() {
    queueWithoutBlock(Tumblerix_Tumblerix_modMain_t_ILI_START);
}

// Called on the thread that delivers the key; the character is put in a heap block because it must
// outlive this call until the module thread reads it.
void Tumblerix_Tumblerix_modMain_Inst_Controller__digit__event_received(ECOA__char8 ch) {
    ILI_Message message = {};
    message.messageID = Tumblerix_Tumblerix_modMain_t_ILI_digit;
    auto* params = static_cast<Tumblerix_Tumblerix_modMain_t_ILI_digit_params*>(
        malloc(sizeof(Tumblerix_Tumblerix_modMain_t_ILI_digit_params)));
    if (params == nullptr) {
        logFailure("malloc failed in Tumblerix_Tumblerix_modMain_Inst_Controller\n");
    } else {
        params->ch = ch;
    }
    // May be null after a failed allocation. The message is queued all the same, holds a place in
    // the digit count until received, and dispatch then skips the handler.
    message.messageDataPointer = params;
    Tumblerix_Tumblerix_modMain_Inst_Controller__Queue_Message(&message, 1);
}

void Tumblerix_Tumblerix_modMain_Inst_Controller__lock__event_received() {
    queueWithoutBlock(Tumblerix_Tumblerix_modMain_t_ILI_lock);
}

void Tumblerix_Tumblerix_modMain_Inst_Controller__reset__event_received() {
    queueWithoutBlock(Tumblerix_Tumblerix_modMain_t_ILI_reset);
}

void Tumblerix_Tumblerix_modMain_Inst_Controller__Get_Lifecycle_State(
    ECOA_Platform__module_states_type* moduleState) {
    *moduleState = currentState();
}

// The new state is visible to other threads before its log line is written.
void Tumblerix_Tumblerix_modMain_Inst_Controller__Update_Lifecycle_State(
    ECOA_Platform__module_states_type moduleState) {
    setState(moduleState);
    logModuleStateChange(moduleState, kInstanceName);
}

// Must run on the failing module thread and before its replacement exists, as it writes the dead
// flag, the drop count and the current entry without a lock.
void Tumblerix_Tumblerix_modMain_Inst_Controller__Reinitialise() {
    setState(ECOA_Platform__module_states_type_IDLE);
    Tumblerix_Tumblerix_modMain_Inst_ModuleDead = 1;
    // The entry whose handler failed is not in this number, as it has already been received; only
    // those behind it are to be dropped.
    Tumblerix_Tumblerix_modMain_Inst_CurrentQueueSize =
        Get_Queue_Size(Tumblerix_Tumblerix_modMain_Inst__QueueID);
    // The handler of the current entry is abandoned and never returns to
    // release its block.
    releaseBlock(&queueEntry);
}

// A lookup works once per stored entry: the first slot with this ID is freed as it is read. When
// no slot matches, *clientInfo is left as the caller set it, with nothing returned to tell the two
// cases apart.
void Tumblerix_Tumblerix_modMain_Inst_Controller__Get_Client_Lookup(ECOA__uint32 ID,
                                                                    Client_Info_Type* clientInfo) {
    for (Client_Lookup_Type& entry : Tumblerix_Tumblerix_modMain_Inst_Controller_clientLookupList) {
        if (entry.ID == ID) {
            entry.ID = Client_Lookup_Free;
            *clientInfo = entry.clientInfo;
            return;
        }
    }
}

// Stores under the client's localSeqNum, which is the ID to pass to Get_Client_Lookup, in the
// first free slot. With no slot free the table stays unchanged.
void Tumblerix_Tumblerix_modMain_Inst_Controller__Set_Client_Lookup(Client_Info_Type clientInfo) {
    for (Client_Lookup_Type& entry : Tumblerix_Tumblerix_modMain_Inst_Controller_clientLookupList) {
        if (entry.ID == Client_Lookup_Free) {
            entry.ID = clientInfo.localSeqNum;
            entry.clientInfo = clientInfo;
            return;
        }
    }
}
