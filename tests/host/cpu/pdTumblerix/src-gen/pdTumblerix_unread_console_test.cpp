// The real pdTumblerix with a console nobody reads (standard output a pipe
// that is never read, as a paused terminal or a stalled serial line): no
// flood, of malformed datagrams or of keys that ring the bell, makes it stop
// answering keys and status requests; the first lines of a flood still
// appear exactly; once the console is read again its lines are whole, in
// order, and counted where lost. A console whose reader has gone does not end
// the lock either.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "rt_throttling.h"
#include "pd_test_peer.h"
#include "wire_facts.h"

namespace {

using namespace std::chrono_literals;

// The reset key until "----" comes back.
bool answersReset(support::UdpEndpoint& panel, std::chrono::seconds within) {
    for (auto end = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < end;) {
        panel.sendTo(support::kKeyPort, std::string("r"));
        if (auto d = panel.receive(200ms)) {
            return d->text() == "----";
        }
    }
    return false;
}

// The lock with its console on a pipe that the test never reads (its output
// is only read on demand), the panel's and the peer's ports, and monitoring.
class PdTumblerixUnreadConsole : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(panel.ok() && peer.ok() && sender.ok() && monitor.ok());
        lock.consoleToPipe();
        ASSERT_TRUE(lock.start(support::programPath("PDTUMBLERIX")));
        ASSERT_TRUE(monitor.waitFor("Tumblerix_modMain_Inst:RUNNING", 30s));
        ASSERT_TRUE(answersReset(panel, 10s));
        panel.drain(300ms);
        peer.drain(300ms);
    }

    // `count` copies of `datagram` to port 60000, in groups of 50 so that the
    // lock's receive buffer takes them all.
    bool flood(const support::Bytes& datagram, int count) {
        for (int i = 0; i < count; ++i) {
            if (!sender.sendTo(support::kPdPort, datagram)) {
                return false;
            }
            if (i % 50 == 49) {
                std::this_thread::sleep_for(2ms);
            }
        }
        return true;
    }

    // A status request from the peer, behind whatever was sent before it,
    // is answered (sent again while none comes: under an emulator a flood
    // may still fill the lock's receive buffer).
    std::optional<support::Datagram> answerToStatusRequest() {
        std::optional<support::Datagram> answer;
        for (int attempt = 0; attempt < 10 && !answer; ++attempt) {
            for (auto& d : pdtest::fragments(pdtest::eliMessage(0, 2, {}))) {
                if (!sender.sendTo(support::kPdPort, d)) {
                    return std::nullopt;
                }
            }
            answer = peer.receive(2s);
        }
        return answer;
    }

    // Reset keys (each rings the bell) to port 9000 as fast as the socket
    // takes them, for `length` and at least `minimum` keys (for at most 30 s,
    // under an emulator too); the number sent.
    uint64_t resetKeysAtFullRate(std::chrono::milliseconds length, uint64_t minimum) {
        uint64_t sent = 0;
        const auto start = std::chrono::steady_clock::now();
        for (auto now = start; (now < start + length || sent < minimum) && now < start + 30s;
             now = std::chrono::steady_clock::now()) {
            for (int i = 0; i < 100; ++i) {
                sent += sender.sendTo(support::kKeyPort, std::string("r")) ? 1 : 0;
            }
        }
        return sent;
    }

    // Refusals of many kinds, round after round: fragments out of order,
    // runts, datagrams without a header, empty ones, a PD without a channel,
    // an unknown message, a status naming the lock itself.
    bool mixedRefusals(int rounds) {
        std::vector<support::Bytes> kinds = {
            {0x21, 0x00, 0x00, 0x00, 0x01, 0x02},
            {0x11, 0x00, 0x00, 0x00, 0x01, 0x02},
            {0x30},
            {0x30, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03},
            {},
        };
        for (const support::Bytes& message :
             {pdtest::eliMessage(5, 2, {}), pdtest::eliMessage(0, 99, {}),
              pdtest::eliMessage(0, 1, {0x01}), pdtest::statusMessage(1, 1)}) {
            for (auto& d : pdtest::fragments(message)) {
                kinds.push_back(d);
            }
        }
        int sent = 0;
        for (int r = 0; r < rounds; ++r) {
            for (const auto& d : kinds) {
                if (!sender.sendTo(support::kPdPort, d)) {
                    return false;
                }
                if (++sent % 50 == 0) {
                    std::this_thread::sleep_for(2ms);
                }
            }
        }
        return true;
    }

    // Everything on the console, read until it has caught up: the count of
    // lost lines has come and nothing more follows for a while.
    std::string readConsoleToTheEnd() {
        auto end = std::chrono::steady_clock::now() + 20s;
        size_t before = 0;
        while (std::chrono::steady_clock::now() < end) {
            const std::string& out = lock.collect(500ms);
            if (out.size() == before && out.find(" lines lost\n") != std::string::npos) {
                break;
            }
            before = out.size();
        }
        return lock.output();
    }

    support::UdpEndpoint panel{support::kDisplayPort};
    support::UdpEndpoint peer{support::kPeerPort};
    support::UdpEndpoint sender;
    pdtest::Monitor monitor;
    support::ChildProcess lock;
};

TEST_F(PdTumblerixUnreadConsole, MalformedFloodLeavesKeysAndStatusRequestsAnswered) {
    // 2000 END-without-BEGIN datagrams: one 85-byte console line each would
    // be 170 KB, far more than the pipe holds (64 KB).
    ASSERT_TRUE(flood({0x21, 0x00, 0x00, 0x00, 0x01, 0x02}, 2000));
    std::optional<support::Datagram> answer = answerToStatusRequest();
    ASSERT_TRUE(answer) << "no answer to a status request after the flood";
    EXPECT_EQ(pdtest::content(*answer), pdtest::pdStatusMessage(1));
    // And a key: the reset key shows "----" (and rings the bell on the console).
    EXPECT_TRUE(answersReset(panel, 10s)) << "no answer to the reset key after the flood";
    EXPECT_TRUE(lock.running());

    // The first lines of the flood went out exactly as a single one does,
    // then the rest were held back.
    const std::string text = "reassemble ERROR - END received before BEGIN\n";
    size_t lines = 0;
    for (const auto& line : monitor.lines(300ms)) {
        if (line.find(text) != std::string::npos) {
            ++lines;
            EXPECT_EQ(line.rfind("$4_GENERIC~Level1/", 0), 0u) << line;
            EXPECT_EQ(pdtest::containerText(line), text);
        }
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 20u) << "a burst, then a few a second at most";
}

// Empty datagrams are dropped without a pause, each with its console line
// (38 bytes): 5000 of them would be 190 KB, far more than the pipe holds, and
// the receive thread would block in the write. Only a burst goes out.
TEST_F(PdTumblerixUnreadConsole, EmptyDatagramFloodLeavesKeysAndStatusRequestsAnswered) {
    ASSERT_TRUE(flood({}, 5000));
    std::optional<support::Datagram> answer = answerToStatusRequest();
    ASSERT_TRUE(answer) << "no answer to a status request after the empty datagrams";
    EXPECT_EQ(pdtest::content(*answer), pdtest::pdStatusMessage(1));
    EXPECT_TRUE(answersReset(panel, 10s)) << "no answer to the reset key after the empty datagrams";
    EXPECT_TRUE(lock.running());
}

// Every reset key rings the bell, one byte on the console that no limit
// applies to: at full rate the pipe is full within seconds, and before the
// console had a writer of its own the module thread then blocked in its
// write, and no key was answered again.
TEST_F(PdTumblerixUnreadConsole, ResetKeysAtFullRateLeaveKeysAndStatusRequestsAnswered) {
    // More bells than the pipe (64 KiB) and the lock's console hold together.
    EXPECT_GE(resetKeysAtFullRate(5s, 100000), 100000u);
    panel.drain(500ms);  // the answers to the flood
    EXPECT_TRUE(answersReset(panel, 10s)) << "no answer to the reset key after the bells";
    std::optional<support::Datagram> answer = answerToStatusRequest();
    ASSERT_TRUE(answer) << "no answer to a status request after the bells";
    EXPECT_EQ(pdtest::content(*answer), pdtest::pdStatusMessage(1));
    EXPECT_TRUE(lock.running());
}

// A full console first (the bells), then refusals of every kind: each of
// their lines finds no room and is dropped, the threads that log them go on.
// Once the console is read, what is there is whole lines in order, and one
// line counts those lost.
TEST_F(PdTumblerixUnreadConsole, MixedRefusalsOnAFullConsoleLeaveBothAnsweredAndLinesWhole) {
    // A pipe of one page: the bells fill it and the console's ring however
    // slowly the lock runs (under an emulator, on a loaded machine).
    ASSERT_GT(lock.shrinkConsole(), 0u);
    resetKeysAtFullRate(3s, 100000);
    panel.drain(500ms);
    ASSERT_TRUE(mixedRefusals(300));
    std::optional<support::Datagram> answer = answerToStatusRequest();
    ASSERT_TRUE(answer) << "no answer to a status request after the refusals";
    EXPECT_EQ(pdtest::content(*answer), pdtest::pdStatusMessage(1));
    panel.drain(300ms);
    EXPECT_TRUE(answersReset(panel, 10s)) << "no answer to the reset key after the refusals";
    EXPECT_TRUE(lock.running());

    readConsoleToTheEnd();
    // The refusals' lines found the console full; the counts of those
    // suppressed come within an interval of the flood's end, container lines
    // written once the console has room again.
    for (auto until = std::chrono::steady_clock::now() + 12s;
         lock.output().find("$4_") == std::string::npos &&
         std::chrono::steady_clock::now() < until;) {
        lock.collect(500ms);
    }
    const std::string console = lock.collect(500ms);
    const std::vector<std::string>& sentToMonitoring = monitor.lines(500ms);
    const std::set<std::string> monitoring(sentToMonitoring.begin(), sentToMonitoring.end());
    const std::set<std::string> plainLines = {
        "Listening for the control panel...\n",
        "APOS: real-time priorities are not available, threads run at normal priority\n",
        "failed to receive message - errno = 0\n",
    };
    size_t lostLines = 0;
    size_t containerLines = 0;
    long long lastReceiveTime = 0;
    size_t start = 0;
    while (start < console.size()) {
        size_t end = console.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "a partial line at the end: " << console.substr(start);
        size_t text = start;
        while (text < end && console[text] == '\a') {
            ++text;  // the bells, each a record of its own
        }
        std::string line = console.substr(text, end + 1 - text);
        start = end + 1;
        if (line.rfind("$4_", 0) == 0 && monitoring.count(line) == 0) {
            // A container line the lock logs without a newline ("ELI_In
            // received an unhandled message type") runs into the next record:
            // it is the longest line monitoring got that starts here.
            size_t longest = 0;
            for (const std::string& sent : monitoring) {
                if (!sent.empty() && sent.back() != '\n' && sent.size() < line.size() &&
                    sent.size() > longest && line.compare(0, sent.size(), sent) == 0) {
                    longest = sent.size();
                }
            }
            if (longest > 0) {
                line.resize(longest);
                start = text + longest;
            }
        }
        unsigned n = 0;
        char what[64] = {};
        if (line.rfind("$4_", 0) == 0) {
            // A container line is the very line monitoring got.
            EXPECT_EQ(monitoring.count(line), 1u) << "not whole: " << line;
            ++containerLines;
            // The receive thread's own refusals, in the order it logged them.
            const std::string body = pdtest::containerText(line);
            long long s = 0;
            long long ns = 0;
            if ((body.rfind("reassemble ERROR", 0) == 0 || body.rfind("ELI_In", 0) == 0) &&
                std::sscanf(line.c_str() + line.find('/') + 1, "%lld %lld", &s, &ns) == 2) {
                EXPECT_GE(s * 1000000000 + ns, lastReceiveTime) << "out of order: " << line;
                lastReceiveTime = s * 1000000000 + ns;
            }
        } else if (std::sscanf(line.c_str(), "console: %u lines lost", &n) == 1) {
            EXPECT_EQ(line, "console: " + std::to_string(n) + " lines lost\n");
            EXPECT_GT(n, 0u);
            ++lostLines;
        } else if (std::sscanf(line.c_str(), "Receive_Message: empty datagram: %u similar %63s", &n,
                               what) == 2) {
            EXPECT_EQ(line, "Receive_Message: empty datagram: " + std::to_string(n) +
                                " similar lines suppressed\n");
        } else {
            EXPECT_EQ(plainLines.count(line), 1u) << "not a whole line: " << line;
        }
    }
    EXPECT_GE(lostLines, 1u) << "no count of the lines lost";
    EXPECT_GT(containerLines, 0u);
}

// A flood shorter than the interval: its count of suppressed lines reaches
// monitoring within an interval after it ends, without another line of its
// kind to carry it.
TEST_F(PdTumblerixUnreadConsole, AShortFloodsCountReachesMonitoringWithinAnInterval) {
    ASSERT_TRUE(flood({0x21, 0x00, 0x00, 0x00, 0x01, 0x02}, 15));
    EXPECT_TRUE(monitor.waitFor("reassemble: END before BEGIN: 5 similar lines suppressed\n", 12s))
        << "no count of the 5 suppressed lines";
}

// On the target's terms (one processor, real-time priorities, no throttling
// to save a starved thread) with the console writer blocked in a write to a
// full pipe: a short flood's count still reaches monitoring within an
// interval, since neither the count nor the limiter's clock waits on the
// console.
class PdTumblerixBlockedConsoleOnOneCpu : public PdTumblerixUnreadConsole {
  protected:
    void SetUp() override {
        lock.pinTo(0);
        PdTumblerixUnreadConsole::SetUp();
    }
    support::RtThrottlingOff throttlingOff{120};
};

TEST_F(PdTumblerixBlockedConsoleOnOneCpu, AFloodsCountReachesMonitoringWhileTheWriterIsBlocked) {
    // Fill the lock's console pipe from here, then give its writer a bell:
    // it blocks in that write for as long as nobody reads.
    const int console =
        open(("/proc/" + std::to_string(lock.pid()) + "/fd/1").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(console, 0);
    const std::string filler(4096, '.');
    while (write(console, filler.data(), filler.size()) > 0) {
    }
    close(console);
    ASSERT_TRUE(answersReset(panel, 10s));
    ASSERT_TRUE(flood({0x21, 0x00, 0x00, 0x00, 0x01, 0x02}, 15));
    EXPECT_TRUE(monitor.waitFor("reassemble: END before BEGIN: 5 similar lines suppressed\n", 12s))
        << "no count of the 5 suppressed lines";
    EXPECT_TRUE(answersReset(panel, 10s));
}

// The console's reader has gone: the bell of the next reset key cannot be
// written. The lock drops it and serves on: the failed write is no signal
// that ends it (SIGPIPE is ignored).
TEST_F(PdTumblerixUnreadConsole, AConsoleWhoseReaderHasGoneDoesNotEndTheLock) {
    lock.closeConsole();
    EXPECT_TRUE(answersReset(panel, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(answersReset(panel, 10s)) << "no answer to a second reset key";
    std::optional<support::Datagram> answer = answerToStatusRequest();
    ASSERT_TRUE(answer) << "no answer to a status request";
    EXPECT_TRUE(lock.running()) << "ended with status " << lock.waitExit(0ms);
}

}  // namespace
