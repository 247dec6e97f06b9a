// Semaphores, threads, sleep, clocks and stubs of the APOS layer. Each TEST
// runs in a fresh process, so the pools and tables start empty.
#include "osl004_apos.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "child_process.h"
#include "stdout_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Any status other than OK is recorded as a failure but the ID is still returned, so tests of
// refused creations call Create_Semaphore directly. The discipline is FIFO here, and max defaults
// to 1.
int newSemaphore(int initial, int max = 1) {
    int id = -1;
    Create_Semaphore_Status_Type status;
    Create_Semaphore(initial, max, Queuing_Discipline_FIFO, &id, &status);
    EXPECT_EQ(status, Create_Semaphore_OK);
    return id;
}

// The timeout is taken by value because the call wants its address, which lets tests pass
// literals. {0, 0} makes this a poll: it takes a count if there is one and expires otherwise.
Wait_For_Semaphore_Status_Type waitOn(int id, Time_Type timeout) {
    Wait_For_Semaphore_Status_Type status;
    Wait_For_Semaphore(id, &timeout, &status);
    return status;
}

Post_Semaphore_Status_Type post(int id) {
    Post_Semaphore_Status_Type status;
    Post_Semaphore(id, &status);
    return status;
}

// ---------------------------------------------------------------------------
// Semaphores

TEST(AposSemaphore, IdsCountUpFromZeroAndAreNeverReused) {
    EXPECT_EQ(newSemaphore(0), 0);
    EXPECT_EQ(newSemaphore(0), 1);
    EXPECT_EQ(newSemaphore(0), 2);
    for (int id = 0; id < 3; ++id) {
        // The status starts as OK, so the expected refusal must have been written by the call.
        // Deletion is refused even for IDs that were just handed out.
        Delete_Semaphore_Status_Type status = Delete_Semaphore_OK;
        Delete_Semaphore(id, &status);
        EXPECT_EQ(status, Delete_Semaphore_Invalid_Semaphore_ID);
    }
    EXPECT_EQ(newSemaphore(0), 3);
    // The deleted ones still work.
    EXPECT_EQ(post(1), Post_Semaphore_OK);
    // Semaphore 1 began at 0, so this poll can succeed only through the count that the post just
    // added.
    EXPECT_EQ(waitOn(1, {0, 0}), Wait_For_Semaphore_OK);
}

TEST(AposSemaphore, PoolOf500ThenRefusesWithoutTouchingAnything) {
    for (int i = 0; i < APOS_MAX_SEMAPHORES; ++i) {
        // Initial counts cycle through 0, 1, 2, so neighbouring semaphores differ and a mixed-up
        // slot would show. ASSERT stops at the first wrong ID instead of failing hundreds of
        // times.
        ASSERT_EQ(newSemaphore(i % 3), i);
    }
    // Both outputs start with values the refusal must replace: 7 becomes -1 and OK becomes the
    // limit status.
    int id = 7;
    Create_Semaphore_Status_Type status = Create_Semaphore_OK;
    Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &id, &status);
    EXPECT_EQ(status, Create_Semaphore_Max_Number_Of_Semaphores_Reached);
    EXPECT_EQ(id, -1);
    // The last semaphore of the pool keeps its own count (499 % 3 == 1).
    EXPECT_EQ(waitOn(499, {0, 0}), Wait_For_Semaphore_OK);
    // The first poll took the single count, so the next one expires and prints a line. The capture
    // keeps that line out of the test log.
    support::StdoutCapture out;
    EXPECT_EQ(waitOn(499, {0, 0}), Wait_For_Semaphore_Timeout_Expired);
    out.stop();
}

TEST(AposSemaphore, RefusedInitialValueStillConsumesItsId) {
    support::StdoutCapture out;
    int id = -1;
    Create_Semaphore_Status_Type status = Create_Semaphore_OK;
    // sem_init takes an unsigned value, so -1 arrives as 4294967295, above the largest count
    // allowed, and is refused with 22 (EINVAL).
    Create_Semaphore(-1, 1, Queuing_Discipline_FIFO, &id, &status);
    EXPECT_EQ(out.stop(), "ERROR 22 - sem_init\n");
    EXPECT_EQ(id, 0);
    EXPECT_NE(status, Create_Semaphore_OK);
    // The refused semaphore was given ID 0, and the numbering moved on regardless.
    EXPECT_EQ(newSemaphore(0), 1);
}

TEST(AposSemaphore, MaxValueDoesNotCapTheCount) {
    int id = newSemaphore(1, 1);
    EXPECT_EQ(post(id), Post_Semaphore_OK);
    EXPECT_EQ(post(id), Post_Semaphore_OK);
    // One initial count plus two posts makes three, although the maximum given was 1. A capped
    // count would make the second or third take expire.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(waitOn(id, {0, 0}), Wait_For_Semaphore_OK) << "take " << i;
    }
}

TEST(AposSemaphore, ZeroTimeoutOnEmptySemaphoreExpiresAtOnceWithItsLine) {
    int id = newSemaphore(0);
    support::StdoutCapture out;
    auto start = Clock::now();
    EXPECT_EQ(waitOn(id, {0, 0}), Wait_For_Semaphore_Timeout_Expired);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(out.stop(), "ERROR " + std::to_string(ETIMEDOUT) + " - sem_timedwait\n");
}

TEST(AposSemaphore, DeadlineCarriesNanosecondsIntoSeconds) {
    // 999999999 ns added to any clock reading passes a second: without the
    // carry the deadline would be refused as invalid instead of running out.
    int id = newSemaphore(0);
    support::StdoutCapture out;
    auto start = Clock::now();
    // For example, a clock at 10 s 400000000 ns gives a raw sum of 1399999999 ns, which must
    // become 11 s 399999999 ns.
    EXPECT_EQ(waitOn(id, {0, 999999999}), Wait_For_Semaphore_Timeout_Expired);
    auto waited = Clock::now() - start;
    out.stop();
    // The lower bound shows that the wait really ran and was not refused at once; the wide upper
    // bound allows for a slow machine.
    EXPECT_GT(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(AposSemaphore, NoLimitWaitReturnsWhenPosted) {
    int id = newSemaphore(0);
    std::thread poster([id] {
        // The delay gives the main thread time to block first, so the post has to wake a waiter
        // and not merely leave a count behind.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(post(id), Post_Semaphore_OK);
    });
    auto start = Clock::now();
    EXPECT_EQ(waitOn(id, APOS_NO_LIMIT_TIMEOUT), Wait_For_Semaphore_OK);
    // The bound is below the 200 ms sleep because the poster may already be sleeping when start is
    // read.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    poster.join();
}

// A signal cuts a wait short; the line then names the platform call, which
// tells the wait without limit from a wait with a (very long) deadline.
void onSignal(int) {}

// Blocks a thread on an empty semaphore, interrupts it with SIGUSR1 and returns what the layer
// printed. Nobody posts, so the signal is what ends the wait; with SA_RESTART the wait would
// resume and the join would hang.
std::string interruptedWaitLine(Time_Type timeout, Wait_For_Semaphore_Status_Type* status) {
    struct sigaction action {};
    action.sa_handler = onSignal;  // no SA_RESTART
    sigaction(SIGUSR1, &action, nullptr);
    int id = newSemaphore(0);
    std::atomic<bool> started{false};
    support::StdoutCapture out;
    // The lambda uses locals and parameters by reference, which holds because the thread is joined
    // before this function returns.
    std::thread waiter([&] {
        started = true;
        Wait_For_Semaphore(id, &timeout, status);
    });
    while (!started) {
        std::this_thread::yield();
    }
    // The flag says only that the thread is running, not that it is inside the wait. The pause
    // lets it get there; a signal handled earlier would interrupt nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The signal is aimed at the waiter itself; one sent to the whole process could be handled by
    // the main thread and leave the wait untouched.
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    return out.stop();
}

TEST(AposSemaphore, OnlyTheExactNoLimitPairWaitsWithoutDeadline) {
    Wait_For_Semaphore_Status_Type status = Wait_For_Semaphore_OK;
    EXPECT_EQ(interruptedWaitLine(APOS_NO_LIMIT_TIMEOUT, &status),
              "ERROR " + std::to_string(EINTR) + " - sem_wait\n");
    // An interrupted wait has no status of its own: the layer reports EINTR as an invalid timeout.
    EXPECT_EQ(status, Wait_For_Semaphore_Invalid_Timeout);

    // Reset so that the result of the first wait cannot satisfy the second check.
    status = Wait_For_Semaphore_OK;
    EXPECT_EQ(interruptedWaitLine({2147483647u, 0}, &status),
              "ERROR " + std::to_string(EINTR) + " - sem_timedwait\n");
    EXPECT_EQ(status, Wait_For_Semaphore_Invalid_Timeout);
}

TEST(AposSemaphore, LongestDeadlineIsStillAWaitNotAnError) {
    // 2147483647 s from now does not fit a 32-bit time_t; the wait must still
    // be a wait, ended here by a post.
    int id = newSemaphore(0);
    std::thread poster([id] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        post(id);
    });
    EXPECT_EQ(waitOn(id, {2147483647u, 0}), Wait_For_Semaphore_OK);
    poster.join();
}

TEST(AposSemaphore, IdsThatNameNoSemaphoreAreRefused) {
    newSemaphore(0);
    support::StdoutCapture out;
    // Only ID 0 exists. The cases are the next unused ID, a negative one and the first beyond the
    // pool of 500. The printed call still follows the timeout: -1 without limit names sem_wait.
    EXPECT_EQ(waitOn(1, {0, 0}), Wait_For_Semaphore_Invalid_Semaphore_ID);
    EXPECT_EQ(waitOn(-1, APOS_NO_LIMIT_TIMEOUT), Wait_For_Semaphore_Invalid_Semaphore_ID);
    EXPECT_EQ(post(500), Post_Semaphore_Invalid_Semaphore_ID);
    EXPECT_EQ(out.stop(), "ERROR 22 - sem_timedwait\nERROR 22 - sem_wait\nERROR 22 - sem_post\n");
}

// ---------------------------------------------------------------------------
// Priorities and threads

TEST(AposThread, ScalePriorityMapsTheEndsAndTheRuntimePriorities) {
    for (int policy : {SCHED_FIFO, SCHED_RR, SCHED_OTHER}) {
        EXPECT_EQ(Scale_ThreadPriority(0, policy), sched_get_priority_min(policy));
        EXPECT_EQ(Scale_ThreadPriority(255, policy), sched_get_priority_max(policy));
    }
    // The three numbers below hold only for a FIFO range of 1 to 99, so any other range stops the
    // test here.
    ASSERT_EQ(sched_get_priority_min(SCHED_FIFO), 1);
    ASSERT_EQ(sched_get_priority_max(SCHED_FIFO), 99);
    // The results fit 1 + p * 98 / 255 in integer division: 49 gives 18 + 1 = 19, 50 gives 19 + 1
    // = 20, and 240 gives 92 + 1 = 93. Rounding to nearest would turn 49 into 20.
    EXPECT_EQ(Scale_ThreadPriority(49, SCHED_FIFO), 19);
    EXPECT_EQ(Scale_ThreadPriority(50, SCHED_FIFO), 20);
    EXPECT_EQ(Scale_ThreadPriority(240, SCHED_FIFO), 93);
}

// Filled by the created thread and read by the test. Only done is atomic: the plain fields may be
// read once done is seen true, and the object must outlive the thread's writes.
struct ThreadReport {
    std::atomic<bool> done{false};
    int id = -1;
    int policy = -1;
    int priority = -1;
};

void* reportSelf(void* arg) {
    auto* report = static_cast<ThreadReport*>(arg);
    report->id = Get_My_Thread_ID();
    sched_param param{};
    // Asks the platform what the thread really runs under, which can differ from the attributes
    // requested.
    pthread_getschedparam(pthread_self(), &report->policy, &param);
    report->priority = param.sched_priority;
    // Must stay the last write, since it publishes the fields above to the waiting test.
    report->done = true;
    return nullptr;
}

// Polls with a limit of ten seconds, so a thread that never starts fails the test instead of
// hanging it. ASSERT_TRUE leaves only this helper; the calling test carries on.
void waitDone(const ThreadReport& r) {
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!r.done && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(r.done);
}

// Whether this process may create a real-time thread at all.
bool realTimeAllowed() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    // Without explicit scheduling the new thread would inherit the creator's policy, the
    // attributes would be ignored, and the probe would succeed even without the right.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    sched_param param{};
    param.sched_priority = 1;
    pthread_attr_setschedparam(&attr, &param);
    pthread_t t;
    int rc = pthread_create(
        &t, &attr, [](void*) -> void* { return nullptr; }, nullptr);
    pthread_attr_destroy(&attr);
    // The handle is valid only if creation succeeded, so a refused thread must not be joined.
    if (rc == 0) {
        pthread_join(t, nullptr);
    }
    return rc == 0;
}

TEST(AposThread, IdsAndIdentityFromMainAndFromCreatedThreads) {
    support::StdoutCapture out;
    // The main thread has no slot, yet gets 0, the same number as the first created thread. Only
    // the printed line tells the two apart.
    EXPECT_EQ(Get_My_Thread_ID(), 0);
    EXPECT_EQ(out.text(), "ERROR - APOS failed to Get_My_Thread_ID\n");

    ThreadReport first, second;
    Thread_Attr_Type attr{Sched_FIFO, 50, 2000000};
    int id = -1;
    Create_Thread_Status_Type status = Create_Thread_Invalid_Param;
    Create_Thread(&attr, reportSelf, &first, &id, &status);
    EXPECT_EQ(status, Create_Thread_Call_OK);
    EXPECT_EQ(id, 0);
    waitDone(first);
    Create_Thread(&attr, reportSelf, &second, &id, &status);
    EXPECT_EQ(id, 1);
    waitDone(second);
    EXPECT_EQ(first.id, 0);
    EXPECT_EQ(second.id, 1);
    // Only main's own query printed; the created threads found their slots.
    EXPECT_EQ(out.stop(), "ERROR - APOS failed to Get_My_Thread_ID\n");
}

TEST(AposThread, EveryThreadRunsUnderFifoAtTheScaledPriority) {
    if (!realTimeAllowed()) {
        GTEST_SKIP() << "this process may not use SCHED_FIFO (no CAP_SYS_NICE)";
    }
    support::StdoutCapture out;
    ThreadReport fifo, rr;
    Thread_Attr_Type attr{Sched_FIFO, 240, 200000};
    int id;
    Create_Thread_Status_Type status;
    Create_Thread(&attr, reportSelf, &fifo, &id, &status);
    attr = {Sched_RR, 50, 2000000};
    Create_Thread(&attr, reportSelf, &rr, &id, &status);
    waitDone(fifo);
    waitDone(rr);
    EXPECT_EQ(fifo.policy, SCHED_FIFO);
    EXPECT_EQ(fifo.priority, 93);
    // Sched_RR was requested, but the thread runs under FIFO: the requested policy is not applied,
    // while the priority is scaled as usual, 50 to 20.
    EXPECT_EQ(rr.policy, SCHED_FIFO);
    EXPECT_EQ(rr.priority, 20);
    EXPECT_EQ(out.stop(), "");
}

// Runs the probe as a separate process, since the missing right must apply to the whole process
// that creates the threads.
TEST(AposThread, WithoutRealTimeRightThreadsRunAtNormalPriorityAfterOneNotice) {
    const std::string probe = support::programPath("APOS_THREAD_PROBE");
    ASSERT_FALSE(probe.empty());
    support::ChildProcess child;
    ASSERT_TRUE(child.start(probe, {}, support::unprivilegedPrefix()));
    ASSERT_EQ(child.waitExit(std::chrono::seconds(30)), 0) << child.output();
    const std::string& out = child.output();
    // The probe prints plain \n, while the collected output carries \r\n, so the expected strings
    // do too.
    const std::string notice =
        "APOS: real-time priorities are not available, threads run at normal priority\r\n";
    ASSERT_NE(out.find(notice), std::string::npos) << out;
    // The second search starts one character past the first match, so finding nothing proves the
    // notice came once for two threads.
    EXPECT_EQ(out.find(notice, out.find(notice) + 1), std::string::npos) << "notice twice";
    // Policy 0 is SCHED_OTHER on Linux. The order of the lines is fixed because the probe waits
    // for each thread before creating the next.
    EXPECT_NE(out.find("thread 0 policy 0\r\nthread 1 policy 0\r\n"), std::string::npos) << out;
}

TEST(AposThread, TableOf100SlotsThenRefuses) {
    Thread_Attr_Type attr{Sched_FIFO, 50, 200000};
    support::StdoutCapture out;
    for (int i = 0; i < APOS_MAX_THREADS; ++i) {
        int id = -1;
        Create_Thread_Status_Type status;
        // The threads exit at once, yet IDs keep climbing to 99: an ended thread does not give its
        // slot back here.
        Create_Thread(
            &attr, [](void*) -> void* { Exit_Thread(0); }, nullptr, &id, &status);
        ASSERT_EQ(id, i);
        ASSERT_EQ(status, Create_Thread_Call_OK);
    }
    int id = 12345;
    Create_Thread_Status_Type status = Create_Thread_Call_OK;
    Create_Thread(
        &attr, [](void*) -> void* { return nullptr; }, nullptr, &id, &status);
    // A full table leaves the caller's ID as it was, unlike a full semaphore pool, which writes
    // -1.
    EXPECT_EQ(id, 12345);
    EXPECT_EQ(status, Create_Thread_Max_Number_Threads_Exceeded);
    std::string printed = out.stop();
    // Looks only for errors, because the notice about missing real-time priorities may
    // legitimately appear.
    EXPECT_EQ(printed.find("ERROR"), std::string::npos) << printed;
}

TEST(AposThread, RefusedThreadIsReportedAndLeavesItsSlotFree) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer needs more address space than this test leaves";
#else
    // No room for a stack of 3.5 GB: an address-space limit natively, the
    // whole 32-bit address space on the target.
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    rlimit small = limit;
    // Only the soft limit is lowered, to 1 GiB, so the process can raise it again afterwards
    // without privileges.
    small.rlim_cur = 1024ul * 1024 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &small), 0);
    Thread_Attr_Type huge{Sched_FIFO, 50, 3584u * 1024 * 1024};
    support::StdoutCapture out;
    int id = -1;
    Create_Thread_Status_Type status = Create_Thread_Call_OK;
    ThreadReport never;
    Create_Thread(&huge, reportSelf, &never, &id, &status);
    std::string printed = out.stop();
    // Restored before any check and before the second creation, which needs address space for its
    // own stack.
    setrlimit(RLIMIT_AS, &limit);
    // The failed call still writes the slot number it tried, so the ID alone does not show
    // success; the status has to be checked.
    EXPECT_EQ(id, 0);
    EXPECT_NE(status, Create_Thread_Call_OK);
    EXPECT_NE(printed.find(" - pthread_create\n"), std::string::npos) << printed;

    ThreadReport report;
    Thread_Attr_Type attr{Sched_FIFO, 50, 2000000};
    Create_Thread(&attr, reportSelf, &report, &id, &status);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(status, Create_Thread_Call_OK);
    waitDone(report);
    EXPECT_EQ(report.id, 0);
#endif
}

// ---------------------------------------------------------------------------
// Sleep and clocks

TEST(AposTime, SleepWaitsTheGivenTime) {
    Timeout_Type timeout{0, 300000000};
    Sleep_Status_Type status = Sleep_Failed;
    auto start = Clock::now();
    Sleep(&timeout, &status);
    EXPECT_EQ(status, Sleep_Call_OK);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));

    timeout = {0, 1000000000};  // not a valid time
    // 1000000000 is one above the largest valid nanosecond part, 999999999; it is refused, not
    // carried into a second.
    Sleep(&timeout, &status);
    EXPECT_EQ(status, Sleep_Failed);
}

TEST(AposTime, AllThreeClocksReadTheRealTimeClock) {
    void (*const reads[])(Time_Type*, Time_Status_Type*) = {
        Get_Absolute_Local_Time, Get_Relative_Local_Time, Get_Absolute_Global_Time};
    for (auto read : reads) {
        timespec before{}, after{};
        Time_Type t{0, 0};
        Time_Status_Type status = Time_Resource_Not_Available;
        // Readings before and after bracket the call, so its seconds must lie between them even if
        // a second ticks over. Nanoseconds get only a range check, as they wrap at each second.
        clock_gettime(CLOCK_REALTIME, &before);
        read(&t, &status);
        clock_gettime(CLOCK_REALTIME, &after);
        EXPECT_EQ(status, Time_OK);
        EXPECT_GE(t.Seconds, static_cast<uint32_t>(before.tv_sec));
        EXPECT_LE(t.Seconds, static_cast<uint32_t>(after.tv_sec));
        EXPECT_LE(t.Nanoseconds, 999999999u);
    }
}

// ---------------------------------------------------------------------------
// Stubs

TEST(AposStub, EachPrintsItsLineAndWritesNothing) {
    // One variable stands in for every status type through the casts below, so a write by any stub
    // that changes it shows up in the single check at the end.
    constexpr uint32_t untouched = 0xA5A5A5A5u;
    int i = 77;
    uint32_t status = untouched;
    uint8_t priority = 9;
    Sched_Policy_Type policy = Sched_Other;
    VC_Set_Type set = {1, 2, 3, 4, 5, 6};
    uint8_t bytes[4] = {};
    Time_Type t{1, 2};
    support::StdoutCapture out;
    Send_Message(1, bytes, 4, t, reinterpret_cast<SM_Status_Type*>(&status));
    Receive_Message_Non_Blocking(1, bytes, 4, &i, reinterpret_cast<RMNB_Status_Type*>(&status));
    Wait_On_Multi_Channel(set, 1, t, set, reinterpret_cast<WOMC_Status_Type*>(&status));
    Suspend_Self();
    Raise_Application_Error(1, bytes, reinterpret_cast<RAE_Status_Type*>(&status));
    Log_Error(bytes, reinterpret_cast<LE_Status_Type*>(&status));
    Create_Mutex(Queuing_Discipline_FIFO, &i, reinterpret_cast<Create_Mutex_Status_Type*>(&status));
    Delete_Mutex(1, reinterpret_cast<Delete_Mutex_Status_Type*>(&status));
    Lock_Mutex(1, &t, reinterpret_cast<Lock_Mutex_Status_Type*>(&status));
    Unlock_Mutex(1, reinterpret_cast<Unlock_Mutex_Status_Type*>(&status));
    Ada_Destroy_Thread(1, reinterpret_cast<Destroy_Thread_Status_Type*>(&status));
    Destroy_Thread(1, reinterpret_cast<Destroy_Thread_Status_Type*>(&status));
    Yield_Thread();
    Join_Thread(1, &i, reinterpret_cast<Join_Thread_Status_Type*>(&status));
    Get_Scheduling_Parameters(1, &policy, &priority,
                              reinterpret_cast<Get_Scheduling_Parameters_Status_Type*>(&status));
    Set_Scheduling_Parameters(1, Sched_FIFO, 1,
                              reinterpret_cast<Set_Scheduling_Parameters_Status_Type*>(&status));
    Set_Scheduling_Priority(1, 1, reinterpret_cast<Set_Scheduling_Priority_Status_Type*>(&status));
    EXPECT_EQ(Ada_Get_My_Thread_ID(), 0);
    Create_Absolute_Local_Timer(t, &i, reinterpret_cast<Create_Timer_Status_Type*>(&status));

    std::string expected;
    // One line for each of the 19 calls above, including those without a status; adding or
    // removing a stub call means changing this count.
    for (int n = 0; n < 19; ++n) {
        expected += "APOS interface not yet implemented\n";
    }
    EXPECT_EQ(out.stop(), expected);
    EXPECT_EQ(status, untouched);
    EXPECT_EQ(i, 77);
    EXPECT_EQ(priority, 9);
    EXPECT_EQ(policy, Sched_Other);
    EXPECT_EQ(set[0], 1);
}

}  // namespace
