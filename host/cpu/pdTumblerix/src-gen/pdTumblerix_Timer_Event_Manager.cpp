// The record of what each running APOS timer is for.
#include "pdTumblerix_Timer_Event_Manager.h"

#include "osl004_apos.h"
#include "pdTumblerix_Log.h"

// Ties APOS timer IDs to their purpose and owner in a fixed table. The setup functions create a
// timer, fill a free entry and then start the timer; Get_Timer copies an entry out after an
// expiry; the delete functions stop and delete the APOS timer and free its entry. After start-up
// the table is touched only between lock and unlock, so a reader never meets a half-filled entry.
// Initialise comes before everything else, as it creates the semaphore and marks the entries free.
pdTumblerix_Timer_Event_Manager_Timer_Lookup_List_Type
    pdTumblerix_Timer_Event_Manager_Timer_Lookup_List;

namespace {

int Timer_Event_Manager_Access_Semaphore = -1;

// ECOA statuses of a timer deletion.
constexpr ECOA__return_status kDeleted = ECOA__return_status_OK;
constexpr ECOA__return_status kStillRunning = ECOA__return_status_NOT_AVAILABLE;
constexpr ECOA__return_status kInvalidTimer = ECOA__return_status_INVALID_IDENTIFIER;
constexpr ECOA__return_status kInvalidParameter = ECOA__return_status_INVALID_PARAMETER;

timerLookupType* const list = pdTumblerix_Timer_Event_Manager_Timer_Lookup_List;

// Waits without a time limit. The semaphore counts to 1 and knows no owner, so a second lock by
// the thread that holds it would wait forever; the helpers below therefore rely on their caller's
// lock and take none.
void lock() {
    Wait_For_Semaphore_Status_Type status;
    Wait_For_Semaphore(Timer_Event_Manager_Access_Semaphore, &APOS_NO_LIMIT_TIMEOUT, &status);
}

void unlock() {
    Post_Semaphore_Status_Type status;
    Post_Semaphore(Timer_Event_Manager_Access_Semaphore, &status);
}

// Gives nullptr when all entries are in use. The caller must keep the semaphore until it has
// written the timer ID, or two setups could be given the same entry.
timerLookupType* firstFree() {
    for (int i = 0; i < TIMER_LOOKUP_LIST_SIZE; ++i) {
        if (list[i].timerID == TIMER_ENTRY_FREE) {
            return &list[i];
        }
    }
    return nullptr;
}

// Frees an entry, clearing its owners or, for a quality-of-service timer,
// its service operation; other fields keep their values.
void freeEntry(timerLookupType* e, bool qos) {
    e->timerID = TIMER_ENTRY_FREE;
    e->timerType = REQUEST_TIMEOUT;
    e->seqNum = 0;
    e->timerArgs = nullptr;
    // A quality-of-service setup fills serviceOpUID and leaves the three owner fields alone, so
    // only that field has to be cleared for it.
    if (qos) {
        e->serviceOpUID = 0;
    } else {
        e->compInstID = 0;
        e->modInstID = 0;
        e->operationID = 0;
    }
}

// Stops and deletes one APOS timer; the caller holds the semaphore.
void pdTumblerix_Timer_Event_Manager__Delete_Timer(int aposTimerID, ECOA__return_status* error) {
    Stop_Timer_Status_Type stopped;
    // Stopped first, because a timer that still runs may refuse deletion. The stop status is not
    // passed on; the caller learns the outcome from the deletion's status.
    Stop_Timer(aposTimerID, &stopped);
    Delete_Timer_Status_Type deleted;
    Delete_Timer(aposTimerID, &deleted);
    switch (deleted) {
        case Delete_Timer_OK:
            *error = kDeleted;
            break;
        case Delete_Timer_Still_Running:
            *error = kStillRunning;
            break;
        case Delete_Timer_Invalid_Timer:
            *error = kInvalidTimer;
            break;
        // Any other deletion status is reported as an invalid parameter, so *error is set on every
        // path.
        default:
            *error = kInvalidParameter;
            break;
    }
}

// Creates a timer and records it in the first free entry through `record`;
// starts it after the semaphore is given back. A timer that could not be
// created is neither recorded nor started.
template <typename Record>
void setup(ECOA__duration time, Record record) {
    lock();
    int timerID = 0;
    Create_Timer_Status_Type created;
    Create_Timer(Time_Type{time.seconds, time.nanoseconds}, &timerID, &created);
    if (created == Create_Timer_OK) {
        if (timerLookupType* e = firstFree()) {
            // The ID marks the entry as used before its other fields are filled, which is sound
            // only because the semaphore is still held.
            e->timerID = timerID;
            record(e);
        }
    }
    unlock();
    // Started last, so that even a very short time cannot expire before an entry found for it is
    // complete.
    if (created == Create_Timer_OK) {
        Start_Timer_Status_Type started;
        Start_Timer(timerID, &started);
    }
}

}  // namespace

void pdTumblerix_Timer_Event_Manager__Initialise() {
    Create_Semaphore_Status_Type status;
    Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &Timer_Event_Manager_Access_Semaphore, &status);
    if (status != Create_Semaphore_OK) {
        pdTumblerix_Log__Line("ERROR - creating Timer_Event_Manager_Access_Semaphore\n");
    }
    for (int i = 0; i < TIMER_LOOKUP_LIST_SIZE; ++i) {
        // Static storage starts as zeros, and ID 0 counts as a timer in use. Without this loop
        // firstFree would find no entry, and Get_Timer would report a record for timer 0.
        list[i] = timerLookupType{TIMER_ENTRY_FREE, REQUEST_TIMEOUT, 0, 0, 0, 0, 0, nullptr};
    }
}

void pdTumblerix_Timer_Event_Manager__Setup_Timer(ECOA__duration time, Timer_Type type,
                                                  ECOA__uint32 compInstID, ECOA__uint32 modInstID,
                                                  ECOA__uint32 operationID, ECOA__uint32 seqNum,
                                                  void* timerArgs, ECOA__return_status* /*error*/) {
    // Capturing by reference is sound because setup calls the lambda before it returns. timerArgs
    // is kept as a bare pointer, so what it points to must outlive its use by whoever looks the
    // timer up.
    setup(time, [&](timerLookupType* e) {
        e->timerType = type;
        e->compInstID = compInstID;
        e->modInstID = modInstID;
        e->operationID = operationID;
        e->seqNum = seqNum;
        e->timerArgs = timerArgs;
    });
}

void pdTumblerix_Timer_Event_Manager__Setup_RequestQoS_Timer(ECOA__duration time, Timer_Type type,
                                                             ECOA__uint32 serviceOpUID,
                                                             ECOA__uint32 seqNum,
                                                             ECOA__return_status* /*error*/) {
    // The type is stored as given; Delete_RequestQoS_Timer_ID finds the entry only if it is
    // REQUEST_QOS_TIMEOUT.
    setup(time, [&](timerLookupType* e) {
        e->timerType = type;
        e->serviceOpUID = serviceOpUID;
        e->seqNum = seqNum;
    });
}

Timer_Manager_Error_Type pdTumblerix_Timer_Event_Manager__Get_Timer(
    int timerID, Timer_Type* type, ECOA__uint32* compInstID, ECOA__uint32* modInstID,
    ECOA__uint32* operationID, ECOA__uint32* serviceOpUID, ECOA__uint32* seqNum, void** timerArgs) {
    Timer_Manager_Error_Type result = Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER;
    lock();
    for (int i = 0; i < TIMER_LOOKUP_LIST_SIZE; ++i) {
        // The test for a free entry comes first because a look-up of ID -1 would otherwise match
        // an unused one.
        if (list[i].timerID != TIMER_ENTRY_FREE && list[i].timerID == timerID) {
            *type = list[i].timerType;
            *compInstID = list[i].compInstID;
            *modInstID = list[i].modInstID;
            *operationID = list[i].operationID;
            *serviceOpUID = list[i].serviceOpUID;
            *seqNum = list[i].seqNum;
            *timerArgs = list[i].timerArgs;
            result = Timer_Manager_Error_Type_OK;
            break;
        }
    }
    unlock();
    return result;
}

void pdTumblerix_Timer_Event_Manager__Delete_Timer_ByID(int aposTimerID,
                                                        ECOA__return_status* error) {
    lock();
    pdTumblerix_Timer_Event_Manager__Delete_Timer(aposTimerID, error);
    // Runs through the whole list without a break, so duplicates of the ID go too, whatever status
    // the deletion gave.
    for (int i = 0; i < TIMER_LOOKUP_LIST_SIZE; ++i) {
        if (list[i].timerID != TIMER_ENTRY_FREE && list[i].timerID == aposTimerID) {
            freeEntry(&list[i], false);
        }
    }
    unlock();
}

Timer_Manager_Error_Type pdTumblerix_Timer_Event_Manager__Delete_Timer_ID(Timer_Type type,
                                                                          ECOA__uint32 compInstID,
                                                                          ECOA__uint32 modInstID,
                                                                          ECOA__uint32 operationID,
                                                                          ECOA__uint32 seqNum) {
    Timer_Manager_Error_Type result = Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER;
    lock();
    for (int i = 0; i < TIMER_LOOKUP_LIST_SIZE; ++i) {
        timerLookupType& e = list[i];
        if (e.timerID == TIMER_ENTRY_FREE || e.timerType != type || e.compInstID != compInstID ||
            e.modInstID != modInstID || e.operationID != operationID || e.seqNum != seqNum) {
            continue;
        }
        ECOA__return_status dropped;
        // Must come before freeEntry, which overwrites the timer ID with -1. The APOS status is
        // dropped: OK from this function means that an entry matched and was freed.
        pdTumblerix_Timer_Event_Manager__Delete_Timer(e.timerID, &dropped);
        freeEntry(&e, false);
        result = Timer_Manager_Error_Type_OK;
        // With equal entries in slots 3 and 7, a DYNTRIG_TIMER call removes both; for another type
        // only slot 3 goes, and a second call takes slot 7.
        if (type != DYNTRIG_TIMER) {
            break;
        }
    }
    unlock();
    return result;
}

Timer_Manager_Error_Type pdTumblerix_Timer_Event_Manager__Delete_RequestQoS_Timer_ID(
    ECOA__uint32 serviceOpUID, ECOA__uint32 seqNum) {
    Timer_Manager_Error_Type result = Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER;
    lock();
    for (int i = 0; i < TIMER_LOOKUP_LIST_SIZE; ++i) {
        timerLookupType& e = list[i];
        // The type has to be compared as well: Setup_Timer does not write serviceOpUID, so an
        // entry of another kind could match by a value it merely holds.
        if (e.timerID != TIMER_ENTRY_FREE && e.timerType == REQUEST_QOS_TIMEOUT &&
            e.serviceOpUID == serviceOpUID && e.seqNum == seqNum) {
            ECOA__return_status dropped;
            pdTumblerix_Timer_Event_Manager__Delete_Timer(e.timerID, &dropped);
            freeEntry(&e, true);
            result = Timer_Manager_Error_Type_OK;
            break;
        }
    }
    unlock();
    return result;
}
