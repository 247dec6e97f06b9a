// The controller of the module instance Tumblerix_modMain_Inst: its FIFO of
// operations with a limit per operation, its lifecycle state (IDLE, READY,
// RUNNING), and the module thread that serves the FIFO one operation at a
// time by calling the lock module.
//
// Events (digit, lock, reset) come from the panel key listener's thread and
// are accepted only while the module is RUNNING and fewer than 8 of that kind
// wait. Lifecycle operations are always accepted. The module thread is the
// only caller of the lock module and the only writer of the state.
#pragma once

#include <array>
#include <atomic>

#include "ECOA.h"
#include "Tumblerix_Tumblerix_modMain_t_ILI.h"
#include "Tumblerix_modMain_Im.h"
#include "message_queue.h"

// One queued operation, copied by value into and out of the module's queue.
struct ILI_Message {
    ECOA__int32 messageID;        // the operation (Tumblerix_Tumblerix_modMain_t_ILI_ID)
    ECOA__uint32 sourceID;        // carried, not used by this component
    ECOA__uint32 sequenceNumber;  // carried, not used by this component
    ECOA__boolean8 isActivating;  // whether it wakes the module thread
    void* messageDataPointer;     // the parameter block or null; owned by the message
};

// How many of one operation may wait in the FIFO, and how many do. The count
// changes under the FIFO size list semaphore and is read without it when an
// event is checked against its limit, so it is one atomic word.
struct fifoSizeType {
    std::atomic<ECOA__uint32> currentSize;
    ECOA__uint32 maxSize;
};
typedef std::array<fifoSizeType, Tumblerix_Tumblerix_modMain_t_ILI_Count>
    Tumblerix_Tumblerix_modMain_Inst_FIFO_Queue_Size_List_Type;

// Request-response bookkeeping. This component has no request-response
// operations, so its list has no entries.
typedef ECOA__uint32 Client_Type;
struct Client_Info_Type {
    Client_Type type;
    ECOA__uint32 ID;
    ECOA__uint32 serviceUID;
    ECOA__uint32 localSeqNum;
    ECOA__uint32 globalSeqNum;
};
struct Client_Lookup_Type {
    ECOA__uint32 ID;  // 0xFFFFFFFF: a free entry
    Client_Info_Type clientInfo;
};
constexpr ECOA__uint32 Client_Lookup_Free = 0xFFFFFFFF;
typedef std::array<Client_Lookup_Type, 0> Client_Lookup_List_Type;

// The FIFO's capacity, in messages.
constexpr int Tumblerix_Tumblerix_modMain_Inst_Queue_Length = 25;

// Result of Queue_Message: queued, or refused (not running, that operation's
// limit reached, or the FIFO itself refused it).
constexpr ECOA__return_status Tumblerix_Tumblerix_modMain_Inst_Queued = ECOA__return_status_OK;
constexpr ECOA__return_status Tumblerix_Tumblerix_modMain_Inst_Refused =
    ECOA__return_status_NOT_AVAILABLE;

// The module's message queue.
extern Message_Queue_ID_Type Tumblerix_Tumblerix_modMain_Inst__QueueID;
// The module context handed to every entry point of the lock module.
extern Tumblerix_modMain_Im__context Tumblerix_Tumblerix_modMain_Inst_context;
// The APOS thread ID of the current module thread (set by the component
// manager).
extern ECOA__int32 Tumblerix_Tumblerix_modMain_Inst_Controller__ProcessQueue_Thread_ID;

// Creates the queue (25 messages) and the two semaphores, frees every client
// lookup entry, sets the limits (8 for each event, 1 for each lifecycle
// operation, not enforced) and queues INITIALIZE. Called once, on the start-up
// thread, before the module thread exists. False (after the failure lines)
// when the queue or a semaphore could not be created: the module could never
// run.
bool Tumblerix_Tumblerix_modMain_Inst_Controller__Initialise();

// The one way into the FIFO. Lifecycle messages (IDs 0-3) are always queued
// and always post the activating semaphore. An event is refused (9, its
// parameter block released, a log line) when the module is not RUNNING, when
// its kind already has its limit waiting, or when the FIFO is full; a queued
// message (0) owns its block until the module thread releases it. The
// message is copied, so it may live on the caller's stack.
ECOA__return_status Tumblerix_Tumblerix_modMain_Inst_Controller__Queue_Message(
    ILI_Message* iliMessage, ECOA__boolean8 isActivating);

// 1 when the operation `ID` already has its limit waiting (and for an ID that
// is not an operation of this module), else 0.
ECOA__boolean8 Tumblerix_Tumblerix_modMain_Inst_Controller_isQueueFull(ECOA__uint32 ID);

// Add or take one from the waiting count of `ID`, under the FIFO size list
// semaphore. IDs outside the table are ignored.
void Tumblerix_Tumblerix_modMain_Inst_Controller__Increment_FIFO(ECOA__int32 ID);
void Tumblerix_Tumblerix_modMain_Inst_Controller__Decrement_FIFO(ECOA__int32 ID);

// The module thread: for every activation, take messages off the FIFO until
// an activating one, lowering its count before dispatching it and releasing
// its parameter block afterwards. Never returns.
void* Tumblerix_Tumblerix_modMain_Inst_Controller__ProcessQueue(void* unused);

// Queue a lifecycle message.
void Tumblerix_Tumblerix_modMain_Inst_Controller__INITIALIZE_received();
void Tumblerix_Tumblerix_modMain_Inst_Controller__START_received();

// Queue an event; refusals are logged and the key is lost.
void Tumblerix_Tumblerix_modMain_Inst_Controller__digit__event_received(ECOA__char8 ch);
void Tumblerix_Tumblerix_modMain_Inst_Controller__lock__event_received();
void Tumblerix_Tumblerix_modMain_Inst_Controller__reset__event_received();

// The current lifecycle state.
void Tumblerix_Tumblerix_modMain_Inst_Controller__Get_Lifecycle_State(
    ECOA_Platform__module_states_type* moduleState);

// Sets the lifecycle state and logs the change ("$3_..." on monitoring).
// Called on the module thread.
void Tumblerix_Tumblerix_modMain_Inst_Controller__Update_Lifecycle_State(
    ECOA_Platform__module_states_type moduleState);

// The controller's part of a fatal error, on the module thread: the state
// becomes IDLE (not logged), the messages queued at this moment are marked to
// be dropped by the next module thread, and the parameter block of the
// message being handled, abandoned with its handler, is released.
void Tumblerix_Tumblerix_modMain_Inst_Controller__Reinitialise();

// Takes the first client lookup entry for `ID` (freeing it) into
// `clientInfo`; nothing when none matches.
void Tumblerix_Tumblerix_modMain_Inst_Controller__Get_Client_Lookup(ECOA__uint32 ID,
                                                                    Client_Info_Type* clientInfo);
// Stores `clientInfo` in the first free entry, keyed by its localSeqNum;
// nothing when none is free.
void Tumblerix_Tumblerix_modMain_Inst_Controller__Set_Client_Lookup(Client_Info_Type clientInfo);
