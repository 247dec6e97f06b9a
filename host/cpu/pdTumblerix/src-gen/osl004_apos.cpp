// The APOS layer over POSIX: semaphores, threads, sleep, clocks, timers and
// their event wait, and the channel entry points. Every table is fixed in size
// and filled once; nothing is released.
#include "osl004_apos.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "ecoaConsole.h"
#include "ecoaLogLimit.h"
#include "message_queue.h"
#include "posix_apos_binding.h"

namespace {

// ---------------------------------------------------------------------------
// Semaphore pool

sem_t mutexes[APOS_MAX_SEMAPHORES];
// Semaphores handed out so far. Creation holds createSemaphoreLock; waits and posts
// read the counter to refuse IDs that name no created semaphore.
std::atomic<int> mutindex{0};
std::mutex createSemaphoreLock;
// Whether the platform initialised each handed-out semaphore: an ID whose
// sem_init failed names no semaphore, and a wait on its zeroed storage would
// never return.
std::atomic<bool> semaphoreInitialised[APOS_MAX_SEMAPHORES];

// Failures that can repeat for as long as the platform fails are reported
// rate-limited, each loop around them backs off (a real-time thread that
// retried at once would take a processor from every thread below it).
constexpr long kBackOffNs = 10000000;  // 10 ms
// A post that fails is tried again this many times, kBackOffNs apart: a
// semaphore left unposted is a lock never released or a wake never given,
// and the lock would stop for good.
constexpr int kPostTries = 100;
// Waits without limit on one semaphore that fail this many times in a row
// (some 1 s, each failure backing off): nothing its waiters serve can be
// served, and the lock ends.
constexpr uint32_t kFailedWaitsInARow = 100;
std::atomic<uint32_t> failedWaits[APOS_MAX_SEMAPHORES];

void backOff() {
    timespec pause{0, kBackOffNs};
    nanosleep(&pause, nullptr);
}

bool isCreatedSemaphore(int id) {
    return id >= 0 && id < mutindex.load(std::memory_order_acquire) &&
           semaphoreInitialised[id].load(std::memory_order_acquire);
}

bool isNoLimit(const Time_Type& t) {
    return t.Seconds == APOS_NO_LIMIT_SECONDS && t.Nanoseconds == APOS_NO_LIMIT_NANOSECONDS;
}

Wait_For_Semaphore_Status_Type waitStatusFor(int error) {
    switch (error) {
        case EINTR:
            return Wait_For_Semaphore_Invalid_Timeout;
        case EINVAL:
            return Wait_For_Semaphore_Invalid_Param;
        case ETIMEDOUT:
            return Wait_For_Semaphore_Timeout_Expired;
        default:
            return Wait_For_Semaphore_Invalid_Semaphore_ID;
    }
}

// now + relative, nanoseconds carried into seconds. A deadline beyond what the
// platform's time_t holds (a 32-bit time_t on the target) is held at the
// largest one rather than wrapping into the past.
timespec deadlineAfter(const timespec& now, const Time_Type& relative) {
    // Both sums are made in 64 bits, so they cannot overflow even where time_t is 32 bits wide.
    // The limit is applied afterwards, on the wide value.
    int64_t seconds = static_cast<int64_t>(now.tv_sec) + relative.Seconds;
    int64_t nanoseconds = static_cast<int64_t>(now.tv_nsec) + relative.Nanoseconds;
    // A loop and not a single test, because a 32-bit nanosecond field can hold more than four
    // seconds. 999999999 + 4294967295 = 5294967294 takes five rounds and leaves 294967294 with 5
    // added to the seconds. sem_timedwait refuses a nanosecond part of 1000000000 or more.
    while (nanoseconds > 999999999) {
        nanoseconds -= 1000000000;
        seconds += 1;
    }
    timespec deadline{};
    constexpr int64_t maxSeconds = std::numeric_limits<time_t>::max();
    if (seconds > maxSeconds) {
        deadline.tv_sec = static_cast<time_t>(maxSeconds);
        deadline.tv_nsec = 999999999;
    } else {
        deadline.tv_sec = static_cast<time_t>(seconds);
        deadline.tv_nsec = static_cast<long>(nanoseconds);
    }
    return deadline;
}

// ---------------------------------------------------------------------------
// Thread table

// A slot holds its thread's handle (0: free). Get_My_Thread_ID reads the
// table without a lock while Create_Thread may fill a slot.
std::atomic<pthread_t> threadLookupList[APOS_MAX_THREADS];
// Held for the whole of Create_Thread, from the search for a free slot to the store of the handle,
// so that two creators cannot pick the same slot.
std::mutex createThreadLock;

// What a new thread runs; written before its thread is created.
struct ThreadStart {
    int slot;
    Thread_Entry_Point_Type entry;
    void* argument;
};
// Static storage, one entry per thread slot: the new thread may read its entry after Create_Thread
// has returned, so the entry must not live on the creator's stack.
ThreadStart threadStarts[APOS_MAX_THREADS];

std::atomic<bool> normalPriorityNoticeShown{false};

// Records the thread's own handle in its slot before its entry point runs, so
// that Get_My_Thread_ID works from the first instruction, whatever the order
// in which creator and thread are scheduled.
void* threadTrampoline(void* start) {
    const ThreadStart* s = static_cast<const ThreadStart*>(start);
    // Create_Thread stores the same handle in the same slot once pthread_create returns. Either
    // store may come first, and the result is the same.
    threadLookupList[s->slot].store(pthread_self(), std::memory_order_relaxed);
    return s->entry(s->argument);
}

bool isFree(const std::atomic<pthread_t>& slot) {
    // The table has static storage and so starts as all zeros, which is why a zero handle can
    // stand for a free slot.
    return slot.load(std::memory_order_relaxed) == pthread_t{};
}

// A thread under the default policy with the requested stack: what a process
// without the right to real-time scheduling can still have.
int createAtNormalPriority(pthread_t* handle, uint32_t stackSize, ThreadStart* start) {
    pthread_attr_t attr;
    // Without an attribute object the thread is still created, with the platform's default stack
    // size instead of the requested one.
    if (pthread_attr_init(&attr) != 0) {
        return pthread_create(handle, nullptr, threadTrampoline, start);
    }
    pthread_attr_setstacksize(&attr, stackSize);
    int result = pthread_create(handle, &attr, threadTrampoline, start);
    pthread_attr_destroy(&attr);
    return result;
}

// ---------------------------------------------------------------------------
// Timers

struct timerListItemType {
    timer_t timerID;
    // The delay given to Create_Timer, kept so that Start_Timer can arm the timer with it again
    // after an expiry or a stop.
    struct itimerspec time;
};

// A slot's state is kept apart from its handle: the platform may hand out 0
// (or any value) as a timer handle. Only Create_Timer and Delete_Timer change
// the list; the signal thread finds a slot from the address its signal
// carries and reads nothing from it.
timerListItemType timerList[APOS_MAX_TIMERS];
// Set once timer_create has succeeded and cleared once timer_delete has, so a set entry means that
// the handle in the same slot of timerList may be used.
bool timerSlotTaken[APOS_MAX_TIMERS];

// Holds SIGRTMIN alone. It is filled before the signal thread is created and afterwards read by
// sigwaitinfo.
sigset_t set;
std::atomic<Message_Queue_ID_Type> Wait_For_Event__QueueID{nullptr};

unsigned long handleBits(timer_t handle) {
    unsigned long bits = 0;
    // timer_t may be a pointer or an integer, so its bytes are copied instead of cast, and no more
    // of them than the smaller of the two types holds. The result serves the log lines.
    std::memcpy(&bits, &handle, sizeof bits < sizeof handle ? sizeof bits : sizeof handle);
    return bits;
}

// A Timer_ID that names a slot holding a timer. The platform's handles cannot
// tell (0 may be a live timer), so a stale or foreign ID is refused here
// rather than reaching some other timer.
bool isTimer(int id) {
    // The range tests come first, so the table is never indexed with an ID outside it.
    return id >= 0 && id < APOS_MAX_TIMERS && timerSlotTaken[id];
}

// The slot that a timer signal's value points at, or -1.
int slotOfSignalValue(const void* value) {
    for (int i = 0; i < APOS_MAX_TIMERS; ++i) {
        // Only addresses are compared. A SIGRTMIN that was raised by something other than these
        // timers carries a value that matches no slot and ends in -1.
        if (value == &timerList[i]) {
            return i;
        }
    }
    return -1;
}

void notYetImplemented() {
    ecoaConsole__Line("APOS interface not yet implemented");
}

}  // namespace

// ---------------------------------------------------------------------------
// Semaphores

void Create_Semaphore(int Init_Value, int Max_Value, Queuing_Discipline_Type Queuing_Discipline,
                      int* Semaphore_ID, Create_Semaphore_Status_Type* Status) {
    (void)Max_Value;
    (void)Queuing_Discipline;
    std::lock_guard<std::mutex> hold(createSemaphoreLock);
    int index = mutindex.load(std::memory_order_relaxed);
    if (index >= APOS_MAX_SEMAPHORES) {
        *Semaphore_ID = -1;
        *Status = Create_Semaphore_Max_Number_Of_Semaphores_Reached;
        return;
    }
    // A negative count would become a huge unsigned one.
    int result =
        Init_Value < 0 ? -1 : sem_init(&mutexes[index], 0, static_cast<unsigned>(Init_Value));
    int error = Init_Value < 0 ? EINVAL : errno;
    *Semaphore_ID = index;
    semaphoreInitialised[index].store(result == 0, std::memory_order_release);
    mutindex.store(index + 1, std::memory_order_release);
    if (result != 0) {
        ecoaConsole__Print("ERROR %d - sem_init\n", error);
        *Status = Create_Semaphore_Invalid_Initial_Value;
        return;
    }
    *Status = Create_Semaphore_OK;
}

// Always refuses: a semaphore lasts as long as the process, so an ID never comes to name a
// different semaphore.
void Delete_Semaphore(int Semaphore_ID, Delete_Semaphore_Status_Type* Status) {
    (void)Semaphore_ID;
    *Status = Delete_Semaphore_Invalid_Semaphore_ID;
}

void Wait_For_Semaphore(int Semaphore_ID, const Time_Type* Timeout,
                        Wait_For_Semaphore_Status_Type* Status) {
    const bool noLimit = isNoLimit(*Timeout);
    const char* call = noLimit ? "sem_wait" : "sem_timedwait";
    if (!isCreatedSemaphore(Semaphore_ID)) {
        if (!noLimit || ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "sem_wait: no such semaphore", true)) {
            ecoaConsole__Print("ERROR %d - %s\n", EINVAL, call);
        }
        if (noLimit) {
            backOff();  // its caller waits again
        }
        *Status = Wait_For_Semaphore_Invalid_Semaphore_ID;
        return;
    }
    int result;
    if (noLimit) {
        result = sem_wait(&mutexes[Semaphore_ID]);
    } else {
        timespec now{};
        if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
            ecoaConsole__Print("ERROR %d - clock_gettime\n", errno);
            *Status = Wait_For_Semaphore_Timer_Unavailable;
            return;
        }
        timespec deadline = deadlineAfter(now, *Timeout);
        result = sem_timedwait(&mutexes[Semaphore_ID], &deadline);
    }
    if (result != 0) {
        int error = errno;
        if (!noLimit) {
            ecoaConsole__Print("ERROR %d - %s\n", error, call);
        } else {
            // Every caller of a wait without limit waits again: it must not
            // spin, nor flood the console.
            if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "sem_wait", true)) {
                ecoaConsole__Print("ERROR %d - %s\n", error, call);
            }
            if (failedWaits[Semaphore_ID].fetch_add(1, std::memory_order_relaxed) + 1 >=
                kFailedWaitsInARow) {
                ecoaConsole__End("pdTumblerix: sem_wait fails (errno %d): the lock cannot go on\n",
                                 error);
            }
            backOff();
        }
        *Status = waitStatusFor(error);
        return;
    }
    if (noLimit) {
        failedWaits[Semaphore_ID].store(0, std::memory_order_relaxed);
    }
    *Status = Wait_For_Semaphore_OK;
}

void Post_Semaphore(int Semaphore_ID, Post_Semaphore_Status_Type* Status) {
    if (!isCreatedSemaphore(Semaphore_ID)) {
        ecoaConsole__Print("ERROR %d - sem_post\n", EINVAL);
        *Status = Post_Semaphore_Invalid_Semaphore_ID;
        return;
    }
    if (sem_post(&mutexes[Semaphore_ID]) == 0) {
        *Status = Post_Semaphore_OK;
        return;
    }
    int error = errno;
    if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "sem_post", true)) {
        ecoaConsole__Print("ERROR %d - sem_post\n", error);
    }
    for (int tries = 1; tries < kPostTries; ++tries) {
        backOff();
        if (sem_post(&mutexes[Semaphore_ID]) == 0) {
            *Status = Post_Semaphore_OK;
            return;
        }
        error = errno;
    }
    ecoaConsole__End("pdTumblerix: sem_post fails (errno %d): the lock cannot go on\n", error);
}

// ---------------------------------------------------------------------------
// Threads

int Scale_ThreadPriority(uint8_t Thread_Priority, int Sched_Policy) {
    int priMin = sched_get_priority_min(Sched_Policy);
    if (priMin == -1) {
        ecoaConsole__Print("ERROR %d - sched_get_priority_min\n", errno);
    }
    int priMax = sched_get_priority_max(Sched_Policy);
    if (priMax == -1) {
        // The priority then is no priority of the policy: the thread that
        // asks for it is refused, and the refusal says why.
        ecoaConsole__Print("ERROR %d - sched_get_priority_max\n", errno);
    }
    return priMin + (static_cast<int>(Thread_Priority) * (priMax - priMin)) / 255;
}

void Create_Thread(const Thread_Attr_Type* Thread_Attr, Thread_Entry_Point_Type Entry_Point,
                   void* Argument, int* Thread_ID, Create_Thread_Status_Type* Status) {
    std::lock_guard<std::mutex> hold(createThreadLock);
    int slot = 0;
    while (slot < APOS_MAX_THREADS && !isFree(threadLookupList[slot])) {
        ++slot;
    }
    if (slot == APOS_MAX_THREADS) {
        *Status = Create_Thread_Max_Number_Threads_Exceeded;
        return;
    }
    *Thread_ID = slot;
    *Status = Create_Thread_Call_OK;

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        // Attributes that do not exist can neither be set nor destroyed: no
        // thread.
        ecoaConsole__Print("ERROR %d - pthread_attr_init\n", rc);
        *Status = Create_Thread_Invalid_Param;
        return;
    }
    rc = pthread_attr_setstacksize(&attr, Thread_Attr->Stack_Size);
    if (rc != 0) {
        ecoaConsole__Print("ERROR %d - pthread_attr_setstacksize\n", rc);
    }
    rc = pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    if (rc != 0) {
        ecoaConsole__Print("ERROR %d - pthread_attr_setschedpolicy\n", rc);
    }
    rc = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    if (rc != 0) {
        ecoaConsole__Print("ERROR %d - pthread_attr_setinheritsched\n", rc);
    }
    sched_param param{};
    param.sched_priority = Scale_ThreadPriority(Thread_Attr->Sched_Priority, SCHED_FIFO);
    rc = pthread_attr_setschedparam(&attr, &param);
    if (rc != 0) {
        ecoaConsole__Print("ERROR %d - pthread_attr_setschedparam\n", rc);
    }

    threadStarts[slot] = ThreadStart{slot, Entry_Point, Argument};
    pthread_t handle{};
    rc = pthread_create(&handle, &attr, threadTrampoline, &threadStarts[slot]);
    if (rc == EPERM) {
        // No right to real-time scheduling: the thread still runs, at normal
        // priority, so that the domain keeps working.
        if (!normalPriorityNoticeShown.exchange(true)) {
            ecoaConsole__Line(
                "APOS: real-time priorities are not available, threads run at normal priority");
        }
        rc = createAtNormalPriority(&handle, Thread_Attr->Stack_Size, &threadStarts[slot]);
    }
    if (rc != 0) {
        ecoaConsole__Print("ERROR %d - pthread_create\n", rc);
        *Status = rc == EAGAIN ? Create_Thread_Out_Of_Memory : Create_Thread_Invalid_Param;
    } else {
        threadLookupList[slot].store(handle, std::memory_order_relaxed);
    }
    rc = pthread_attr_destroy(&attr);
    if (rc != 0) {
        ecoaConsole__Print("ERROR %d - pthread_attr_destroy\n", rc);
    }
}

void Exit_Thread(int Termination_Value) {
    (void)Termination_Value;
    // The termination value is dropped and the thread's slot is not cleared, so an ended thread
    // still counts towards APOS_MAX_THREADS.
    pthread_exit(nullptr);
}

int Get_My_Thread_ID() {
    pthread_t self = pthread_self();
    for (int i = 0; i < APOS_MAX_THREADS; ++i) {
        // Relaxed order is enough: the entry that matters is the caller's own, and its trampoline
        // stored that on this same thread.
        pthread_t slot = threadLookupList[i].load(std::memory_order_relaxed);
        if (slot != pthread_t{} && pthread_equal(slot, self)) {
            return i;
        }
    }
    // Reached by a thread that Create_Thread did not start, such as one made directly with
    // pthread_create. The 0 returned is also the ID of the first slot, so the result alone does
    // not show the failure.
    ecoaConsole__Line("ERROR - APOS failed to Get_My_Thread_ID");
    return 0;
}

// ---------------------------------------------------------------------------
// Sleep and clocks

void Sleep(const Timeout_Type* Timeout, Sleep_Status_Type* Status) {
    // The time is relative. nanosleep also fails when a signal handler interrupts it or when the
    // nanoseconds exceed 999999999; both give Sleep_Failed, and the time left is not reported.
    timespec request{};
    request.tv_sec = static_cast<time_t>(Timeout->Seconds);
    request.tv_nsec = static_cast<long>(Timeout->Nanoseconds);
    *Status = nanosleep(&request, nullptr) == 0 ? Sleep_Call_OK : Sleep_Failed;
}

static void readRealTimeClock(Time_Type* Time, Time_Status_Type* Status) {
    timespec now{};
    // On failure Time keeps what the caller had in it, so the status must be checked first.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        *Status = Time_Resource_Not_Available;
        return;
    }
    Time->Seconds = static_cast<uint32_t>(now.tv_sec);
    Time->Nanoseconds = static_cast<uint32_t>(now.tv_nsec);
    *Status = Time_OK;
}

void Get_Absolute_Local_Time(Time_Type* Time, Time_Status_Type* Status) {
    readRealTimeClock(Time, Status);
}

void Get_Relative_Local_Time(Time_Type* Time, Time_Status_Type* Status) {
    // The same wall clock as the absolute time: the value counts from 1970, not from start-up, and
    // jumps when the system clock is set.
    readRealTimeClock(Time, Status);
}

void Get_Absolute_Global_Time(Time_Type* Time, Time_Status_Type* Status) {
    // No separate global time is kept here; the result equals the local one.
    readRealTimeClock(Time, Status);
}

// ---------------------------------------------------------------------------
// Timers and events

bool setup_signal_handler() {
    Message_Queue_ID_Type queue = nullptr;
    Create_Message_Queue_Status_Type queueStatus;
    // Each message is 4 bytes, the int32_t slot number of an expired timer. The size must stay
    // equal to sizeof timerId in Timer_Sig_Handler and Wait_For_Event.
    Create_Message_Queue(APOS_TIMER_EVENT_QUEUE_LENGTH, 4, &queue, &queueStatus);
    Wait_For_Event__QueueID.store(queue, std::memory_order_release);
    // Without the queue no expiry reaches the timer event handler; nothing
    // in the lock sets a timer, so the lock goes on without it (the handler
    // reports its failed waits, rate-limited).

    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN);
    // Blocks SIGRTMIN in the calling thread, and the threads it creates from here on inherit the
    // mask. The signal then stays pending until sigwaitinfo takes it; delivered to a thread that
    // does not block it, its default action would end the process.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        ecoaConsole__Line("failed to set sigmask");
    }

    Thread_Attr_Type attr{};
    attr.Sched_Policy = Sched_FIFO;
    attr.Sched_Priority = 240;
    attr.Stack_Size = 200000;
    int threadId;
    Create_Thread_Status_Type threadStatus;
    // Last, because the new thread uses the signal set and the queue ID straight away.
    Create_Thread(&attr, Timer_Sig_Handler, nullptr, &threadId, &threadStatus);
    return threadStatus == Create_Thread_Call_OK;
}

void* Timer_Sig_Handler(void* unused) {
    (void)unused;
    for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&set, &info) < 0) {
            const int error = errno;
            if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "sigwaitinfo", true)) {
                ecoaConsole__Print("sigwaitinfo failed - errno = %d\n", error);
            }
            backOff();
            continue;
        }
        int32_t timerId = slotOfSignalValue(info.si_value.sival_ptr);
        if (timerId < 0) {
            continue;  // not one of our timers
        }
        Send_Message_Queue_Status_Type sendStatus;
        Send_Message_Queue(Wait_For_Event__QueueID.load(std::memory_order_acquire), &timerId,
                           sizeof timerId, &sendStatus);
    }
}

// Creates a timer in the first free slot but does not arm it; Start_Timer does that. When the
// platform refuses a timer, the next free slot is tried, with one log line for each refusal. After
// complete failure *Timer_ID is 0, which is also a valid slot, so the status has to be checked.
void Create_Timer(Time_Type Time, int* Timer_ID, Create_Timer_Status_Type* Status) {
    // -1 until a slot yields a timer, so that the failure line never shows
    // whatever the caller's variable held.
    *Timer_ID = -1;
    for (int i = 0; i < APOS_MAX_TIMERS; ++i) {
        if (timerSlotTaken[i]) {
            continue;
        }
        timerListItemType& slot = timerList[i];
        // A zero interval makes the timer fire once for each start.
        slot.time.it_interval.tv_sec = 0;
        slot.time.it_interval.tv_nsec = 0;
        // A Time of zero seconds and zero nanoseconds makes a timer that never fires, since
        // timer_settime takes a zero value as an order to disarm.
        slot.time.it_value.tv_sec = static_cast<time_t>(Time.Seconds);
        slot.time.it_value.tv_nsec = static_cast<long>(Time.Nanoseconds);

        sigevent notification{};
        notification.sigev_notify = SIGEV_SIGNAL;
        notification.sigev_signo = SIGRTMIN;
        // The slot's address travels with the signal and identifies the timer; slotOfSignalValue
        // turns it back into the index.
        notification.sigev_value.sival_ptr = &slot;
        std::memset(&slot.timerID, 0, sizeof slot.timerID);
        if (timer_create(CLOCK_REALTIME, &notification, &slot.timerID) == 0) {
            timerSlotTaken[i] = true;
            *Timer_ID = i;
            *Status = Create_Timer_OK;
            sched_yield();
            return;
        }
        ecoaConsole__Print("Create_Timer %d (0x%lx) failed - errno = %d\n", i,
                           handleBits(slot.timerID), errno);
        std::memset(&slot.timerID, 0, sizeof slot.timerID);
        *Status = Create_Timer_Resource_Not_Available;
        *Timer_ID = -1;
    }
    ecoaConsole__Print("failed to add timer %d to timerList\n", *Timer_ID);
    *Timer_ID = 0;
    *Status = Create_Timer_Resource_Not_Available;
}

void Start_Timer(int Timer_ID, Start_Timer_Status_Type* Status) {
    if (!isTimer(Timer_ID)) {
        *Status = Start_Timer_Invalid_Timer;
        return;
    }
    timerListItemType& slot = timerList[Timer_ID];
    // Flag 0 makes the stored delay relative to now. Starting a timer that is already running
    // replaces the time left with the full delay.
    if (timer_settime(slot.timerID, 0, &slot.time, nullptr) != 0) {
        ecoaConsole__Print("Start_Timer %d (0x%lx) failed - errno = %d\n", Timer_ID,
                           handleBits(slot.timerID), errno);
        *Status = Start_Timer_Failed;
        return;
    }
    *Status = Start_Timer_OK;
}

void Stop_Timer(int Timer_ID, Stop_Timer_Status_Type* Status) {
    if (!isTimer(Timer_ID)) {
        *Status = Stop_Timer_Invalid_Timer;
        return;
    }
    timerListItemType& slot = timerList[Timer_ID];
    // An all-zero value disarms the timer. The delay in the slot is left alone for the next
    // Start_Timer. An expiry already put in the event queue is not withdrawn and still reaches
    // Wait_For_Event.
    struct itimerspec disarm {};
    if (timer_settime(slot.timerID, 0, &disarm, nullptr) != 0) {
        ecoaConsole__Print("Stop_Timer %d (0x%lx) failed - errno = %d\n", Timer_ID,
                           handleBits(slot.timerID), errno);
        *Status = Stop_Timer_Failed;
        return;
    }
    *Status = Stop_Timer_OK;
}

void Delete_Timer(int Timer_ID, Delete_Timer_Status_Type* Status) {
    if (!isTimer(Timer_ID)) {
        *Status = Delete_Timer_Invalid_Timer;
        return;
    }
    timerListItemType& slot = timerList[Timer_ID];
    // When the platform refuses, the slot stays taken and keeps its handle.
    if (timer_delete(slot.timerID) != 0) {
        ecoaConsole__Print("Delete_Timer %d (0x%lx) failed - errno = %d\n", Timer_ID,
                           handleBits(slot.timerID), errno);
        *Status = Delete_Timer_Invalid_Timer;
        return;
    }
    std::memset(&slot.timerID, 0, sizeof slot.timerID);
    // From here on isTimer refuses this ID until Create_Timer fills the slot again and gives out
    // the same number.
    timerSlotTaken[Timer_ID] = false;
    *Status = Delete_Timer_OK;
}

void Wait_For_Event(Event_Type* Event, uint32_t* Event_Info, WFE_Status_Type* Status) {
    int32_t timerId = 0;
    Receive_Message_Queue_Status_Type receiveStatus;
    Receive_Message_Queue(Wait_For_Event__QueueID.load(std::memory_order_acquire), &timerId,
                          sizeof timerId, &receiveStatus);
    // On failure Event and Event_Info are left as the caller had them.
    if (receiveStatus != Receive_Message_Queue_OK) {
        *Status = Wait_For_Event_Failed;
        return;
    }
    *Event = Event_Timer;
    *Event_Info = static_cast<uint32_t>(timerId);
    *Status = Wait_For_Event_OK;
}

// ---------------------------------------------------------------------------
// Message channels

void Send_Message_Non_Blocking(int VC_ID, const void* Msg_Buffer, int Msg_Length,
                               SMNB_Status_Type* Status) {
    Send_Message_Non_Blocking_POSIX(VC_ID, Msg_Buffer, Msg_Length, Status);
}

void Receive_Message(int VC_ID, void* Msg_Buffer, int Msg_Length_Available, Time_Type Timeout,
                     int* Msg_Length, RM_Status_Type* Status) {
    Receive_Message_POSIX(VC_ID, Msg_Buffer, Msg_Length_Available, Timeout, Msg_Length, Status);
}

// ---------------------------------------------------------------------------
// Stubs

void Send_Message(int, const void*, int, Time_Type, SM_Status_Type*) {
    notYetImplemented();
}
void Receive_Message_Non_Blocking(int, void*, int, int*, RMNB_Status_Type*) {
    notYetImplemented();
}
void Wait_On_Multi_Channel(const uint16_t*, int, Time_Type, VC_Set_Type, WOMC_Status_Type*) {
    notYetImplemented();
}
void Suspend_Self() {
    notYetImplemented();
}
void Raise_Application_Error(int, const uint8_t*, RAE_Status_Type*) {
    notYetImplemented();
}
void Log_Error(const uint8_t*, LE_Status_Type*) {
    notYetImplemented();
}
void Create_Mutex(Queuing_Discipline_Type, int*, Create_Mutex_Status_Type*) {
    notYetImplemented();
}
void Delete_Mutex(int, Delete_Mutex_Status_Type*) {
    notYetImplemented();
}
void Lock_Mutex(int, const Time_Type*, Lock_Mutex_Status_Type*) {
    notYetImplemented();
}
void Unlock_Mutex(int, Unlock_Mutex_Status_Type*) {
    notYetImplemented();
}
void Ada_Destroy_Thread(int, Destroy_Thread_Status_Type*) {
    notYetImplemented();
}
void Destroy_Thread(int, Destroy_Thread_Status_Type*) {
    notYetImplemented();
}
void Yield_Thread() {
    notYetImplemented();
}
void Join_Thread(int, int*, Join_Thread_Status_Type*) {
    notYetImplemented();
}
void Get_Scheduling_Parameters(int, Sched_Policy_Type*, uint8_t*,
                               Get_Scheduling_Parameters_Status_Type*) {
    notYetImplemented();
}
void Set_Scheduling_Parameters(int, Sched_Policy_Type, uint8_t,
                               Set_Scheduling_Parameters_Status_Type*) {
    notYetImplemented();
}
void Set_Scheduling_Priority(int, uint8_t, Set_Scheduling_Priority_Status_Type*) {
    notYetImplemented();
}
int Ada_Get_My_Thread_ID() {
    notYetImplemented();
    return 0;
}
void Create_Absolute_Local_Timer(Time_Type, int*, Create_Timer_Status_Type*) {
    notYetImplemented();
}
