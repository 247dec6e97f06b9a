// The timer event manager: for every APOS timer the container starts on
// behalf of a component, what the timer is for (a request time-out, a request
// quality-of-service time-out or a dynamic-trigger delay) and whom it belongs
// to, so that the timer event handler can look an expiry up.
//
// The lookup list has 100 entries, searched from entry 0; every access is
// made under one semaphore. An expiry does not free an entry; only the
// delete operations do. This deployment sets up no timers, so only
// Initialise and Get_Timer are in use.
#pragma once

#include "ECOA.h"

enum Timer_Type : ECOA__uint32 {
    REQUEST_TIMEOUT = 0,
    REQUEST_QOS_TIMEOUT = 1,
    DYNTRIG_TIMER = 2,
};

enum Timer_Manager_Error_Type : ECOA__uint32 {
    Timer_Manager_Error_Type_OK = 0,
    Timer_Manager_Error_Type_FAILED_TO_FIND_TIMER = 1,
};

struct timerLookupType {
    int timerID;  // APOS timer ID of the running timer; -1 marks a free entry
    Timer_Type timerType;
    ECOA__uint32 compInstID;
    ECOA__uint32 modInstID;
    ECOA__uint32 operationID;
    ECOA__uint32 serviceOpUID;  // quality-of-service timers
    ECOA__uint32 seqNum;
    void* timerArgs;  // the caller's, handed back, never released here
};

constexpr int TIMER_LOOKUP_LIST_SIZE = 100;
typedef timerLookupType
    pdTumblerix_Timer_Event_Manager_Timer_Lookup_List_Type[TIMER_LOOKUP_LIST_SIZE];
extern pdTumblerix_Timer_Event_Manager_Timer_Lookup_List_Type
    pdTumblerix_Timer_Event_Manager_Timer_Lookup_List;

constexpr int TIMER_ENTRY_FREE = -1;

// Creates the semaphore (initial 1, maximum 1, FIFO; a failure is logged and
// start-up goes on) and marks all 100 entries free. Once, at start-up.
void pdTumblerix_Timer_Event_Manager__Initialise();

// Creates an APOS timer for `time`, records it with its type and owners in
// the first free entry (a full list records nothing) and starts it once the
// semaphore is given back. `error` is never written.
void pdTumblerix_Timer_Event_Manager__Setup_Timer(ECOA__duration time, Timer_Type type,
                                                  ECOA__uint32 compInstID, ECOA__uint32 modInstID,
                                                  ECOA__uint32 operationID, ECOA__uint32 seqNum,
                                                  void* timerArgs, ECOA__return_status* error);

// As Setup_Timer, recording only the type, `serviceOpUID` and `seqNum`.
void pdTumblerix_Timer_Event_Manager__Setup_RequestQoS_Timer(ECOA__duration time, Timer_Type type,
                                                             ECOA__uint32 serviceOpUID,
                                                             ECOA__uint32 seqNum,
                                                             ECOA__return_status* error);

// The record of `timerID` (the first entry holding it) copied out;
// FAILED_TO_FIND_TIMER, with nothing written, when none holds it. The entry
// stays in the list.
Timer_Manager_Error_Type pdTumblerix_Timer_Event_Manager__Get_Timer(
    int timerID, Timer_Type* type, ECOA__uint32* compInstID, ECOA__uint32* modInstID,
    ECOA__uint32* operationID, ECOA__uint32* serviceOpUID, ECOA__uint32* seqNum, void** timerArgs);

// Stops and deletes APOS timer `aposTimerID` and frees every entry that holds
// it. `error`: 0 deleted, 9 still running, 4 invalid timer, 10 invalid
// parameter.
void pdTumblerix_Timer_Event_Manager__Delete_Timer_ByID(int aposTimerID,
                                                        ECOA__return_status* error);

// Deletes the timer of the first entry in use whose type and owners all
// match, and frees it; for DYNTRIG_TIMER every matching entry goes. OK when
// at least one entry was freed.
Timer_Manager_Error_Type pdTumblerix_Timer_Event_Manager__Delete_Timer_ID(Timer_Type type,
                                                                          ECOA__uint32 compInstID,
                                                                          ECOA__uint32 modInstID,
                                                                          ECOA__uint32 operationID,
                                                                          ECOA__uint32 seqNum);

// Deletes the timer of the first REQUEST_QOS_TIMEOUT entry with these
// `serviceOpUID` and `seqNum`, and frees it. OK when one was freed.
Timer_Manager_Error_Type pdTumblerix_Timer_Event_Manager__Delete_RequestQoS_Timer_ID(
    ECOA__uint32 serviceOpUID, ECOA__uint32 seqNum);
