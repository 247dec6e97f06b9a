// The APOS layer of the protection domain over POSIX: threads with scaled
// priorities, semaphores from a fixed pool, sleep and clocks, one-shot timers
// whose expiries become events, the message-channel entry points, and the
// APOS operations that exist only as stubs.
//
// Every operation reports through a last out-parameter `Status` of an
// enumeration of its own in which 0 is success. A failing platform call is
// printed on standard output ("ERROR <errno> - <call>") and execution goes on.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Time

// A relative or absolute time: whole seconds, then nanoseconds 0..999999999.
typedef struct Time_Struct {
    uint32_t Seconds;
    uint32_t Nanoseconds;
} Time_Type;
typedef Time_Type Timeout_Type;

// The time-out that waits without limit; both fields must match exactly
// (2147483647 s with 0 ns is an ordinary, if long, deadline).
constexpr uint32_t APOS_NO_LIMIT_SECONDS = 2147483647u;
constexpr uint32_t APOS_NO_LIMIT_NANOSECONDS = 999999999u;
constexpr Time_Type APOS_NO_LIMIT_TIMEOUT = {APOS_NO_LIMIT_SECONDS, APOS_NO_LIMIT_NANOSECONDS};

// ---------------------------------------------------------------------------
// Enumerations (32-bit, 0 is success)

enum Time_Status_Type : uint32_t {
    Time_OK = 0,
    Time_Resource_Not_Available = 1,
    Invalid_Time_Param = 2
};

enum Sched_Policy_Type : uint32_t { Sched_FIFO = 0, Sched_RR = 1, Sched_Other = 2 };

enum Queuing_Discipline_Type : uint32_t {
    Queuing_Discipline_FIFO = 0,
    Queuing_Discipline_Priority = 1
};

enum Create_Semaphore_Status_Type : uint32_t {
    Create_Semaphore_OK = 0,
    Create_Semaphore_Invalid_Semaphore_Value = 1,
    Create_Semaphore_Invalid_Initial_Value = 2,
    Create_Semaphore_Invalid_Max_Value = 3,
    Create_Semaphore_Invalid_Queuing_Policy = 4,
    Create_Semaphore_Max_Number_Of_Semaphores_Reached = 5,
    Create_Semaphore_Invalid_Param = 6
};

enum Delete_Semaphore_Status_Type : uint32_t {
    Delete_Semaphore_OK = 0,
    Delete_Semaphore_Invalid_Semaphore_ID = 1,
    Delete_Semaphore_Semaphore_Busy = 2,
    Delete_Semaphore_Invalid_Param = 3
};

enum Wait_For_Semaphore_Status_Type : uint32_t {
    Wait_For_Semaphore_OK = 0,
    Wait_For_Semaphore_Semaphore_Unavailable = 1,
    Wait_For_Semaphore_Invalid_Semaphore_ID = 2,
    Wait_For_Semaphore_Invalid_Timeout = 3,
    Wait_For_Semaphore_Timer_Unavailable = 4,
    Wait_For_Semaphore_Timeout_Expired = 5,
    Wait_For_Semaphore_Invalid_Param = 6
};

enum Post_Semaphore_Status_Type : uint32_t {
    Post_Semaphore_OK = 0,
    Post_Semaphore_Invalid_Semaphore_ID = 1,
    Post_Semaphore_Invalid_Timer = 2,
    Post_Semaphore_Exceeded_Semaphore_Value = 3,
    Post_Semaphore_Invalid_Param = 4
};

enum Create_Thread_Status_Type : uint32_t {
    Create_Thread_Call_OK = 0,
    Create_Thread_Max_Number_Threads_Exceeded = 1,
    Create_Thread_Out_Of_Memory = 2,
    Create_Thread_Invalid_Policy = 3,
    Create_Thread_Invalid_Priority = 4,
    Create_Thread_Invalid_Stack_Size = 5,
    Create_Thread_Invalid_Entry_Point = 6,
    Create_Thread_Invalid_Param = 7
};

enum Sleep_Status_Type : uint32_t {
    Sleep_Call_OK = 0,
    Sleep_Invalid_Timeout = 1,
    Sleep_Failed = 2,
    Sleep_Invalid_Param = 3
};

enum Create_Mutex_Status_Type : uint32_t {
    Create_Mutex_OK = 0,
    Create_Mutex_Invalid_Queuing_Policy = 1,
    Create_Mutex_Max_Number_Reached = 2,
    Create_Mutex_Invalid_Param = 3
};

enum Delete_Mutex_Status_Type : uint32_t {
    Delete_Mutex_OK = 0,
    Delete_Mutex_Invalid_ID = 1,
    Delete_Mutex_Locked = 2,
    Delete_Mutex_Invalid_Param = 3
};

enum Lock_Mutex_Status_Type : uint32_t {
    Lock_Mutex_OK = 0,
    Lock_Mutex_Unavailable = 1,
    Lock_Mutex_Timeout_Expired = 2,
    Lock_Mutex_Invalid_ID = 3,
    Lock_Mutex_Invalid_Timeout = 4,
    Lock_Mutex_Already_Locked = 5,
    Lock_Mutex_Timer_Unavailable = 6,
    Lock_Mutex_Invalid_Param = 7
};

enum Unlock_Mutex_Status_Type : uint32_t {
    Unlock_Mutex_OK = 0,
    Unlock_Mutex_Invalid_ID = 1,
    Unlock_Mutex_Already_Unlocked = 2,
    Unlock_Mutex_Not_Owner = 3,
    Unlock_Mutex_Invalid_Timer = 4,
    Unlock_Mutex_Invalid_Param = 5
};

enum Join_Thread_Status_Type : uint32_t {
    Join_Thread_Call_OK = 0,
    Join_Thread_Invalid_Thread_ID = 1,
    Join_Thread_Already_Joined = 2,
    Join_Thread_Failed = 3,
    Join_Thread_Invalid_Param = 4
};

enum Destroy_Thread_Status_Type : uint32_t {
    Destroy_Thread_Call_OK = 0,
    Destroy_Thread_Invalid_Thread_ID = 1,
    Destroy_Thread_Failed = 2,
    Destroy_Thread_Invalid_Param = 3
};

enum Get_Scheduling_Parameters_Status_Type : uint32_t {
    Get_Scheduling_Parameters_Call_OK = 0,
    Get_Scheduling_Parameters_Invalid_Thread_ID = 1,
    Get_Scheduling_Parameters_Invalid_Param = 2
};

enum Set_Scheduling_Parameters_Status_Type : uint32_t {
    Set_Scheduling_Parameters_Call_OK = 0,
    Set_Scheduling_Parameters_Invalid_Thread_ID = 1,
    Set_Scheduling_Parameters_Invalid_Policy = 2,
    Set_Scheduling_Parameters_Invalid_Priority = 3,
    Set_Scheduling_Parameters_Failed = 4,
    Set_Scheduling_Parameters_Invalid_Param = 5
};

enum Set_Scheduling_Priority_Status_Type : uint32_t {
    Set_Scheduling_Priority_Call_OK = 0,
    Set_Scheduling_Priority_Invalid_Thread_ID = 1,
    Set_Scheduling_Priority_Invalid_Priority = 2,
    Set_Scheduling_Priority_Failed = 3,
    Set_Scheduling_Priority_Invalid_Param = 4
};

enum LE_Status_Type : uint32_t {
    Log_Error_OK = 0,
    Log_Error_Not_Time_Stamped = 1,
    Log_Error_Overflow = 2,
    Invalid_Log_Error_Param = 3
};

enum RAE_Status_Type : uint32_t {
    Raise_Application_Error_OK = 0,
    Raise_Application_Error_Not_Time_Stamped = 1,
    Raise_Application_Error_Overflow = 2,
    Invalid_Raise_Application_Error_Code = 3,
    Invalid_Raise_Application_Error_Param = 4
};

enum SM_Status_Type : uint32_t {
    Blocking_Message_Sent_OK = 0,
    Invalid_Send_Blocking_VC = 1,
    Invalid_Send_Blocking_Buffer = 2,
    Invalid_Send_Blocking_Length = 3,
    Send_Blocking_Comms_Failure = 4,
    Invalid_Send_Blocking_Timeout = 5,
    Send_Blocking_Timer_Failure = 6,
    Send_Blocking_Timeout = 7,
    Invalid_Send_Message_Blocking_Param = 8
};

enum RMNB_Status_Type : uint32_t {
    Non_Blocking_Message_Received_OK = 0,
    Received_No_Non_Blocking_Data = 1,
    Received_Non_Blocking_Buffer_Overflow = 2,
    Invalid_Receive_Non_Blocking_VC = 3,
    Invalid_Receive_Non_Blocking_Buffer = 4,
    Invalid_Receive_Non_Blocking_Length = 5,
    Receive_Non_Blocking_Comms_Failure = 6,
    Invalid_Receive_Message_Non_Blocking_Param = 7
};

enum WOMC_Status_Type : uint32_t {
    Wait_On_Multi_Channel_Received_OK = 0,
    Wait_On_Multi_Channel_Timeout = 1,
    Invalid_Wait_On_Multi_Channel_VC = 2,
    Invalid_Wait_On_Multi_Channel_Too_Many_VCs = 3,
    Invalid_Wait_On_Multi_Channel_Min_VCs_To_Receive = 4,
    Invalid_Wait_On_Multi_Channel_Duplicate_VCs = 5,
    Invalid_Wait_On_Multi_Channel_Timeout = 6,
    Wait_On_Multi_Channel_Comms_Failure = 7,
    Wait_On_Multi_Channel_Timer_Failure = 8,
    Invalid_Wait_On_Multi_Channel_Param = 9
};

// Message channels (bound to UDP sockets by posix_apos_binding).
enum SMNB_Status_Type : uint32_t {
    Non_Blocking_Message_Sent_OK = 0,
    Invalid_Send_Non_Blocking_VC = 1,
    Invalid_Send_Non_Blocking_Buffer = 2,
    Invalid_Send_Non_Blocking_Length = 3,
    Send_Non_Blocking_Comms_Failure = 4,
    Send_Non_Blocking_Buffer_Unavailable = 5,
    Invalid_Send_Message_Non_Blocking_Param = 6
};

enum RM_Status_Type : uint32_t {
    Blocking_Message_Received_OK = 0,
    Received_Blocking_Buffer_Overflow = 1,
    Received_Blocking_Timeout = 2,
    Invalid_Receive_Blocking_VC = 3,
    Invalid_Receive_Blocking_Buffer = 4,
    Invalid_Receive_Blocking_Length = 5,
    Invalid_Receive_Blocking_Timeout = 6,
    Receive_Blocking_Comms_Failure = 7,
    Receive_Blocking_Timer_Failure = 8,
    Invalid_Receive_Message_Param = 9
};

// Timers and events.
enum Event_Type : uint32_t {
    Event_Timer = 0,
    Event_Thread_Self_Exit = 1,
    Event_Thread_Destroyed = 2
};

enum WFE_Status_Type : uint32_t {
    Wait_For_Event_OK = 0,
    Wait_For_Event_Failed = 1,
    Wait_For_Event_Invalid_Param = 2
};

enum Create_Timer_Status_Type : uint32_t {
    Create_Timer_OK = 0,
    Create_Timer_Invalid_Time = 1,
    Create_Timer_Resource_Not_Available = 2,
    Invalid_Create_Timer_Param = 3
};

enum Start_Timer_Status_Type : uint32_t {
    Start_Timer_OK = 0,
    Start_Timer_Already_Running = 1,
    Start_Timer_Invalid_Timer = 2,
    Start_Timer_Failed = 3,
    Invalid_Start_Timer_Param = 4
};

enum Stop_Timer_Status_Type : uint32_t {
    Stop_Timer_OK = 0,
    Stop_Timer_Already_Stopped = 1,
    Stop_Timer_Invalid_Timer = 2,
    Stop_Timer_Failed = 3,
    Invalid_Stop_Timer_Param = 4
};

enum Delete_Timer_Status_Type : uint32_t {
    Delete_Timer_OK = 0,
    Delete_Timer_Still_Running = 1,
    Delete_Timer_Invalid_Timer = 2,
    Invalid_Delete_Timer_Param = 3
};

// ---------------------------------------------------------------------------
// Records and limits

// Attributes of a thread made by Create_Thread. Sched_Policy is recorded but
// every thread runs under SCHED_FIFO (see Create_Thread).
typedef struct Thread_Attr_Struct {
    Sched_Policy_Type Sched_Policy;
    uint8_t Sched_Priority;  // APOS priority, 0 (lowest) to 255 (highest)
    uint32_t Stack_Size;     // bytes
} Thread_Attr_Type;

typedef void* (*Thread_Entry_Point_Type)(void*);

// Channel numbers of Wait_On_Multi_Channel.
typedef uint16_t VC_Set_Type[6];

constexpr int APOS_MAX_SEMAPHORES = 500;
constexpr int APOS_MAX_THREADS = 100;
constexpr int APOS_MAX_TIMERS = 100;
constexpr int APOS_TIMER_EVENT_QUEUE_LENGTH = 100;

// ---------------------------------------------------------------------------
// Semaphores. IDs are indices into a pool of 500, handed out 0, 1, 2 ... and
// never reused.

// Creates a semaphore with count Init_Value. Max_Value and Queuing_Discipline
// are accepted and not used: the count has no upper bound. The ID is consumed
// even when the platform refuses ("ERROR %d - sem_init", Status
// Create_Semaphore_Invalid_Initial_Value). Once the pool is used up, Status is
// Create_Semaphore_Max_Number_Of_Semaphores_Reached and Semaphore_ID -1.
void Create_Semaphore(int Init_Value, int Max_Value, Queuing_Discipline_Type Queuing_Discipline,
                      int* Semaphore_ID, Create_Semaphore_Status_Type* Status);

// Releases nothing; always Delete_Semaphore_Invalid_Semaphore_ID.
void Delete_Semaphore(int Semaphore_ID, Delete_Semaphore_Status_Type* Status);

// Takes one count. The no-limit pair waits for ever ("ERROR %d - sem_wait" on
// failure); any other relative time-out becomes a deadline on CLOCK_REALTIME
// and any failure, a plain time-out included, prints "ERROR %d -
// sem_timedwait". Errors map: EINTR -> Invalid_Timeout, EINVAL ->
// Invalid_Param, ETIMEDOUT -> Timeout_Expired, other -> Invalid_Semaphore_ID.
// An interrupted wait is not retried.
void Wait_For_Semaphore(int Semaphore_ID, const Time_Type* Timeout,
                        Wait_For_Semaphore_Status_Type* Status);

// Adds one count; a refusal prints "ERROR %d - sem_post" and reports
// Post_Semaphore_Exceeded_Semaphore_Value (or Invalid_Semaphore_ID for an ID
// outside the pool).
void Post_Semaphore(int Semaphore_ID, Post_Semaphore_Status_Type* Status);

// ---------------------------------------------------------------------------
// Threads. IDs are indices into a table of 100 slots, taken at creation and
// never freed.

// Maps the APOS priority 0..255 linearly onto the platform's range for the
// policy: min + (priority * (max - min)) / 255.
int Scale_ThreadPriority(uint8_t Thread_Priority, int Sched_Policy);

// Creates a joinable thread running Entry_Point(Argument) in the first free
// slot, under SCHED_FIFO at the scaled priority and with the given stack size.
// Where the process may not use real-time scheduling the thread runs under the
// default policy instead, and one notice line says so (once per process).
// With all slots taken: no thread, no message, Thread_ID not written, Status
// Create_Thread_Max_Number_Threads_Exceeded. When the platform refuses the
// thread ("ERROR %d - pthread_create") the slot stays free and Status is
// Create_Thread_Out_Of_Memory (EAGAIN) or Create_Thread_Invalid_Param. The
// new thread's slot holds its handle before Entry_Point runs.
void Create_Thread(const Thread_Attr_Type* Thread_Attr, Thread_Entry_Point_Type Entry_Point,
                   void* Argument, int* Thread_ID, Create_Thread_Status_Type* Status);

// Ends the calling thread; its slot stays taken.
[[noreturn]] void Exit_Thread(int Termination_Value);

// The caller's Thread_ID; for a thread not made by Create_Thread, prints
// "ERROR - APOS failed to Get_My_Thread_ID" and returns 0.
int Get_My_Thread_ID();

// ---------------------------------------------------------------------------
// Sleep and clocks

// Sleeps for the relative Timeout; an interrupted sleep is not resumed and
// reports Sleep_Failed, as does any refusal.
void Sleep(const Timeout_Type* Timeout, Sleep_Status_Type* Status);

// All three read CLOCK_REALTIME (wall-clock time). Time is written only on
// success; a failed read reports Time_Resource_Not_Available.
void Get_Absolute_Local_Time(Time_Type* Time, Time_Status_Type* Status);
void Get_Relative_Local_Time(Time_Type* Time, Time_Status_Type* Status);
void Get_Absolute_Global_Time(Time_Type* Time, Time_Status_Type* Status);

// ---------------------------------------------------------------------------
// Timers. One-shot POSIX timers signalling SIGRTMIN; the timer signal thread
// turns each expiry into a 4-byte event (the Timer_ID in host order) on the
// timer event queue of 100 messages, which Wait_For_Event reads.

// Creates the timer event queue, blocks SIGRTMIN for the calling thread (and
// so for every thread created afterwards) and starts the timer signal thread
// (APOS priority 240, stack 200000). Call once, before any other thread.
// False when the timer signal thread could not be created (after Create_Thread's
// error line): the timers of the process would never fire.
bool setup_signal_handler();

// Body of the timer signal thread; never returns.
void* Timer_Sig_Handler(void* unused);

// Takes the first free of 100 slots for a one-shot timer of relative Time;
// does not start it. A slot whose timer the platform refuses prints
// "Create_Timer <slot> (0x<handle>) failed - errno = <errno>" and the search
// goes on. When no timer can be had: "failed to add timer -1 to timerList",
// Timer_ID 0, Create_Timer_Resource_Not_Available.
void Create_Timer(Time_Type Time, int* Timer_ID, Create_Timer_Status_Type* Status);

// Start_Timer, Stop_Timer and Delete_Timer refuse a Timer_ID that names no
// created timer (out of range, or deleted) with their _Invalid_Timer status.

// Arms the timer afresh from now with its stored time.
void Start_Timer(int Timer_ID, Start_Timer_Status_Type* Status);

// Disarms the timer; stopping an idle timer succeeds.
void Stop_Timer(int Timer_ID, Stop_Timer_Status_Type* Status);

// Deletes the timer and frees its slot.
void Delete_Timer(int Timer_ID, Delete_Timer_Status_Type* Status);

// Waits without limit for the next expiry: Event_Timer with the Timer_ID in
// Event_Info. On a failed receive only Status (Wait_For_Event_Failed) is set.
void Wait_For_Event(Event_Type* Event, uint32_t* Event_Info, WFE_Status_Type* Status);

// ---------------------------------------------------------------------------
// Message channels: forwarded unchanged to posix_apos_binding.

void Send_Message_Non_Blocking(int VC_ID, const void* Msg_Buffer, int Msg_Length,
                               SMNB_Status_Type* Status);
void Receive_Message(int VC_ID, void* Msg_Buffer, int Msg_Length_Available, Time_Type Timeout,
                     int* Msg_Length, RM_Status_Type* Status);

// ---------------------------------------------------------------------------
// Stubs: each prints "APOS interface not yet implemented" and writes none of
// its out-parameters.

void Send_Message(int VC_ID, const void* Msg_Buffer, int Msg_Length, Time_Type Timeout,
                  SM_Status_Type* Status);
void Receive_Message_Non_Blocking(int VC_ID, void* Msg_Buffer, int Msg_Length_Available,
                                  int* Msg_Length, RMNB_Status_Type* Status);
void Wait_On_Multi_Channel(const uint16_t* VC_Set_In, int Min_VCs_To_Receive, Time_Type Timeout,
                           VC_Set_Type VC_Set_Out, WOMC_Status_Type* Status);
void Suspend_Self();
void Raise_Application_Error(int Code, const uint8_t* Log_Entry, RAE_Status_Type* Status);
void Log_Error(const uint8_t* Log_Entry, LE_Status_Type* Status);
void Create_Mutex(Queuing_Discipline_Type Queuing_Discipline, int* Mutex_ID,
                  Create_Mutex_Status_Type* Status);
void Delete_Mutex(int Mutex_ID, Delete_Mutex_Status_Type* Status);
void Lock_Mutex(int Mutex_ID, const Time_Type* Timeout, Lock_Mutex_Status_Type* Status);
void Unlock_Mutex(int Mutex_ID, Unlock_Mutex_Status_Type* Status);
void Ada_Destroy_Thread(int Thread_ID, Destroy_Thread_Status_Type* Status);
void Destroy_Thread(int Thread_ID, Destroy_Thread_Status_Type* Status);
void Yield_Thread();
void Join_Thread(int Thread_ID, int* Exit_Value, Join_Thread_Status_Type* Status);
void Get_Scheduling_Parameters(int Thread_ID, Sched_Policy_Type* Policy, uint8_t* Priority,
                               Get_Scheduling_Parameters_Status_Type* Status);
void Set_Scheduling_Parameters(int Thread_ID, Sched_Policy_Type Policy, uint8_t Priority,
                               Set_Scheduling_Parameters_Status_Type* Status);
void Set_Scheduling_Priority(int Thread_ID, uint8_t Priority,
                             Set_Scheduling_Priority_Status_Type* Status);
int Ada_Get_My_Thread_ID();  // returns 0
void Create_Absolute_Local_Timer(Time_Type Time, int* Timer_ID, Create_Timer_Status_Type* Status);
