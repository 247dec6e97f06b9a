// One-shot timers whose expiries arrive as events through the timer signal
// thread. Each TEST runs in a fresh process with its own signal thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "osl004_apos.h"
#include "stdout_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Event {
    uint32_t id;
    Clock::time_point at;
};

// Takes every event in a thread of its own, so a test can wait with a bound.
class Events {
  public:
    Events() {
        std::thread([this] {
            for (;;) {
                Event_Type type = Event_Thread_Destroyed;
                uint32_t info = 0;
                WFE_Status_Type status = Wait_For_Event_Failed;
                Wait_For_Event(&type, &info, &status);
                std::lock_guard<std::mutex> hold(lock_);
                if (status == Wait_For_Event_OK && type == Event_Timer) {
                    events_.push_back({info, Clock::now()});
                }
                changed_.notify_all();
            }
        }).detach();
    }

    std::optional<Event> next(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> hold(lock_);
        if (!changed_.wait_for(hold, timeout, [this] { return taken_ < events_.size(); })) {
            return std::nullopt;
        }
        return events_[taken_++];
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    size_t taken_ = 0;
};

// Started on first use, and lives as long as its thread.
Events* collector() {
    static Events* events = new Events;
    return events;
}

// How many POSIX timers the platform lets this process have, up to `want`
// (the user-mode emulator of the cross build offers only 32).
int platformTimers(int want) {
    std::vector<timer_t> made;
    sigevent quiet{};
    quiet.sigev_notify = SIGEV_NONE;
    timer_t t;
    while (static_cast<int>(made.size()) < want && timer_create(CLOCK_REALTIME, &quiet, &t) == 0) {
        made.push_back(t);
    }
    for (timer_t m : made) {
        timer_delete(m);
    }
    return static_cast<int>(made.size());
}

#define REQUIRE_ALL_TIMER_SLOTS()                                                 \
    do {                                                                          \
        int n = platformTimers(APOS_MAX_TIMERS);                                  \
        if (n < APOS_MAX_TIMERS) {                                                \
            GTEST_SKIP() << "this platform offers only " << n << " POSIX timers"; \
        }                                                                         \
    } while (0)

class Timers : public ::testing::Test {
  protected:
    void SetUp() override { setup_signal_handler(); }
};

int create(Time_Type t) {
    int id = -7;
    Create_Timer_Status_Type status = Invalid_Create_Timer_Param;
    Create_Timer(t, &id, &status);
    EXPECT_EQ(status, Create_Timer_OK);
    return id;
}

void start(int id) {
    Start_Timer_Status_Type status = Start_Timer_Failed;
    Start_Timer(id, &status);
    EXPECT_EQ(status, Start_Timer_OK);
}

Stop_Timer_Status_Type stop(int id) {
    Stop_Timer_Status_Type status = Stop_Timer_Failed;
    Stop_Timer(id, &status);
    return status;
}

Delete_Timer_Status_Type remove(int id) {
    Delete_Timer_Status_Type status = Delete_Timer_Invalid_Timer;
    Delete_Timer(id, &status);
    return status;
}

// Starts a short timer and expects its event to be the next one: whatever
// was to fire before it would have come first.
void expectNothingPendingBefore(int markerId) {
    start(markerId);
    auto e = collector()->next(5s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, static_cast<uint32_t>(markerId));
}

TEST_F(Timers, HalfSecondTimerFiresOnceWithItsIdEachTimeItIsStarted) {
    create({60, 0});
    create({60, 0});
    int id = create({0, 500000000});
    int marker = create({0, 100000000});
    ASSERT_EQ(id, 2);
    for (int round = 0; round < 2; ++round) {
        auto started = Clock::now();
        start(id);
        auto e = collector()->next(5s);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->id, 2u);
        EXPECT_GE(e->at - started, 450ms);
        EXPECT_LT(e->at - started, 3s);
    }
    expectNothingPendingBefore(marker);
}

TEST_F(Timers, StoppedAndZeroTimersNeverFire) {
    int stopped = create({0, 200000000});
    int zero = create({0, 0});
    int marker = create({0, 400000000});
    start(stopped);
    EXPECT_EQ(stop(stopped), Stop_Timer_OK);
    EXPECT_EQ(stop(stopped), Stop_Timer_OK);
    start(zero);
    std::this_thread::sleep_for(300ms);
    expectNothingPendingBefore(marker);
}

TEST_F(Timers, RestartArmsAfreshFromNow) {
    int id = create({0, 400000000});
    auto started = Clock::now();
    start(id);
    std::this_thread::sleep_for(200ms);
    start(id);
    auto e = collector()->next(5s);
    ASSERT_TRUE(e);
    EXPECT_GE(e->at - started, 550ms);
    create({0, 100000000});
    expectNothingPendingBefore(1);
}

TEST_F(Timers, DeletedSlotIsTakenAgainFirst) {
    // Slot 0 stays taken although the platform's first timer handle is 0.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(create({1, 0}), i);
    }
    EXPECT_EQ(remove(3), Delete_Timer_OK);
    EXPECT_EQ(create({0, 100000000}), 3);
    EXPECT_EQ(create({1, 0}), 5);
    expectNothingPendingBefore(3);  // the new timer of slot 3 fires as itself
}

TEST_F(Timers, IdsThatNameNoTimerAreRefused) {
    int first = create({0, 100000000});  // slot 0, whose platform handle may be 0
    int deleted = create({1, 0});
    EXPECT_EQ(remove(deleted), Delete_Timer_OK);
    support::StdoutCapture out;
    for (int id : {deleted, -1, APOS_MAX_TIMERS, 1000000}) {
        Start_Timer_Status_Type started = Start_Timer_OK;
        Stop_Timer_Status_Type stopped = Stop_Timer_OK;
        Delete_Timer_Status_Type removed = Delete_Timer_OK;
        Start_Timer(id, &started);
        Stop_Timer(id, &stopped);
        Delete_Timer(id, &removed);
        EXPECT_EQ(started, Start_Timer_Invalid_Timer) << id;
        EXPECT_EQ(stopped, Stop_Timer_Invalid_Timer) << id;
        EXPECT_EQ(removed, Delete_Timer_Invalid_Timer) << id;
    }
    EXPECT_EQ(out.stop(), "");
    expectNothingPendingBefore(first);  // the stale IDs reached no other timer
}

// Anyone may queue the timer signal to the process: a value that points at
// no timer slot is no expiry, least of all one of timer 0.
TEST_F(Timers, SignalsThatNameNoTimerAreIgnored) {
    ASSERT_EQ(create({60, 0}), 0);
    int marker = create({0, 100000000});
    int notATimer = 0;
    for (void* value : {static_cast<void*>(nullptr), static_cast<void*>(&notATimer)}) {
        sigval v{};
        v.sival_ptr = value;
        ASSERT_EQ(sigqueue(getpid(), SIGRTMIN, v), 0);
    }
    expectNothingPendingBefore(marker);  // queued after the two, so it comes after them
}

TEST_F(Timers, HundredSlotsThenNoTimer) {
    REQUIRE_ALL_TIMER_SLOTS();
    for (int i = 0; i < APOS_MAX_TIMERS; ++i) {
        ASSERT_EQ(create({1, 0}), i);
    }
    support::StdoutCapture out;
    int id = 55;
    Create_Timer_Status_Type status = Create_Timer_OK;
    Create_Timer({1, 0}, &id, &status);
    EXPECT_EQ(out.stop(), "failed to add timer -1 to timerList\n");
    EXPECT_EQ(id, 0);
    EXPECT_EQ(status, Create_Timer_Resource_Not_Available);
}

TEST_F(Timers, RefusedCreationsAreReportedPerSlot) {
    // No queued signal allowed: the platform refuses every timer.
    rlimit none{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &none), 0);
    support::StdoutCapture out;
    int id = 55;
    Create_Timer_Status_Type status = Create_Timer_OK;
    Create_Timer({1, 0}, &id, &status);
    std::string expected;
    for (int i = 0; i < APOS_MAX_TIMERS; ++i) {
        expected += "Create_Timer " + std::to_string(i) +
                    " (0x0) failed - errno = " + std::to_string(EAGAIN) + "\n";
    }
    expected += "failed to add timer -1 to timerList\n";
    EXPECT_EQ(out.stop(), expected);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(status, Create_Timer_Resource_Not_Available);
}

TEST_F(Timers, ExpiriesBeyondTheQueueAreLostAndTheRestKeepTheirOrder) {
    REQUIRE_ALL_TIMER_SLOTS();
    // Nobody takes events yet: 100 expiries fill the queue in the order of
    // their deadlines, and a 101st (slot 0 once more) is dropped.
    for (int i = 0; i < APOS_MAX_TIMERS; ++i) {
        ASSERT_EQ(create({0, static_cast<uint32_t>(100000000 + i * 2000000)}), i);
    }
    for (int i = 0; i < APOS_MAX_TIMERS; ++i) {
        start(i);
    }
    std::this_thread::sleep_for(600ms);
    start(0);
    std::this_thread::sleep_for(400ms);
    for (uint32_t i = 0; i < 100; ++i) {
        auto e = collector()->next(5s);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->id, i);
    }
    EXPECT_EQ(remove(50), Delete_Timer_OK);
    ASSERT_EQ(create({0, 100000000}), 50);
    expectNothingPendingBefore(50);
}

}  // namespace
