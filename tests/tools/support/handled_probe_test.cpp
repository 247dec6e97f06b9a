// "Everything sent so far has been handled": against the real pdTumblerix,
// and within its time-outs against a socket that takes nothing or a lock
// that answers nothing.
#include "handled_probe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "eli_codec.h"
#include "wire_facts.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The slot the probe uses here; the requests sent before it use another.
constexpr uint8_t kProbePlatform = 15, kProbeChannel = 255;

support::RecorderOptions counting(std::vector<std::string> marks = {}) {
    support::RecorderOptions options;
    options.countOnly = true;
    options.marks = std::move(marks);
    return options;
}

TEST(HandledProbe, ReturnsOnceTheLockHasAnsweredEverythingSentBefore) {
    const std::string running = "Tumblerix_modMain_Inst:RUNNING";
    support::DatagramRecorder monitor(support::kMonitoringPort, counting({running}));
    support::DatagramRecorder peer(support::kPeerPort, counting());
    support::DatagramRecorder display(support::kDisplayPort, counting());
    support::UdpEndpoint eli;
    ASSERT_TRUE(monitor.ok() && peer.ok() && display.ok() && eli.ok());
    support::ChildProcess lock;
    lock.consoleInBackground();
    ASSERT_TRUE(lock.start(support::programPath("PDTUMBLERIX")));
    ASSERT_TRUE(monitor.waitForMark(running, 60s));
    ASSERT_TRUE(peer.waitForCount(2, 30s));  // the lock's first status messages

    // The requests wait in the lock's socket while it is stopped; it goes on
    // only once the probe has begun.
    const size_t before = peer.size();
    constexpr int kRequests = 100;  // what the lock's and the peer's sockets hold unread
    ASSERT_EQ(kill(lock.pid(), SIGSTOP), 0);
    for (int i = 0; i < kRequests; ++i) {
        uint16_t counter = 0;
        ASSERT_TRUE(eli.sendTo(support::kPdPort, support::fragmentMessage(support::statusRequest(0),
                                                                          1, 1, counter)[0]));
    }
    std::thread resume([&lock] {
        std::this_thread::sleep_for(300ms);
        kill(lock.pid(), SIGCONT);
    });
    support::ProbeTally tally;
    const support::Handled outcome = support::awaitHandled(
        eli, peer, support::HandledProbe{kProbePlatform, kProbeChannel}, &lock, &tally);
    resume.join();
    ASSERT_EQ(outcome, support::Handled::yes) << support::describe(outcome);
    // Every request sent before the probe has been answered by then.
    EXPECT_GE(peer.size(), before + kRequests);
    EXPECT_EQ(tally.sent, 2u);
    EXPECT_EQ(tally.lost, 0u);
    EXPECT_TRUE(lock.running());
}

TEST(HandledProbe, FailsWithinItsTimeOutsWhenNothingTakesOrAnswers) {
    support::DatagramRecorder answers(0, counting());
    support::UdpEndpoint sender;
    ASSERT_TRUE(answers.ok() && sender.ok());
    struct Case {
        const char* what;
        bool leftUnread;  // a datagram waits in the "lock's" socket from the start
        support::Handled expected;
        uint64_t sent;
    } cases[] = {
        {"a socket that takes nothing", true, support::Handled::notTaking, 0},
        {"a lock that answers nothing", false, support::Handled::notAnswering, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::UdpEndpoint silent;  // bound, never read
        ASSERT_TRUE(silent.ok());
        if (c.leftUnread) {
            ASSERT_TRUE(sender.sendTo(silent.port(), std::string("x")));
        }
        support::HandledProbe probe{kProbePlatform, kProbeChannel};
        probe.lockPort = silent.port();
        probe.drainTimeout = 300ms;
        probe.answerTimeout = 200ms;
        support::ProbeTally tally;
        const auto t0 = Clock::now();
        EXPECT_EQ(support::awaitHandled(sender, answers, probe, nullptr, &tally), c.expected);
        const auto took = Clock::now() - t0;
        EXPECT_LT(took, 20s);
        EXPECT_EQ(tally.sent, c.sent);
        EXPECT_EQ(tally.lost, c.sent);
        EXPECT_STRNE(support::describe(c.expected), "");
    }
}

}  // namespace
