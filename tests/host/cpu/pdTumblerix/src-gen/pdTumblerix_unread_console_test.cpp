// The real pdTumblerix with a console nobody reads (standard output a pipe
// that is never read, as a paused terminal or a stalled serial line): a
// flood of malformed datagrams must not fill it, so keys and status requests
// are still answered, and the first lines of the flood still appear exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "child_process.h"
#include "pd_test_peer.h"

namespace {

using namespace std::chrono_literals;

// The reset key until "----" comes back.
bool answersReset(test::UdpEndpoint& panel, std::chrono::seconds within) {
    for (auto end = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < end;) {
        panel.sendTo(9000, std::string("r"));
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
        ASSERT_TRUE(lock.start(test::programPath("PDTUMBLERIX")));
        ASSERT_TRUE(monitor.waitFor("Tumblerix_modMain_Inst:RUNNING", 30s));
        ASSERT_TRUE(answersReset(panel, 10s));
        panel.drain(300ms);
        peer.drain(300ms);
    }

    // `count` copies of `datagram` to port 60000, in groups of 50 so that the
    // lock's receive buffer takes them all.
    bool flood(const test::Bytes& datagram, int count) {
        for (int i = 0; i < count; ++i) {
            if (!sender.sendTo(60000, datagram)) {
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
    std::optional<test::Datagram> answerToStatusRequest() {
        std::optional<test::Datagram> answer;
        for (int attempt = 0; attempt < 10 && !answer; ++attempt) {
            for (auto& d : pdtest::fragments(pdtest::eliMessage(0, 2, {}))) {
                if (!sender.sendTo(60000, d)) {
                    return std::nullopt;
                }
            }
            answer = peer.receive(2s);
        }
        return answer;
    }

    test::UdpEndpoint panel{9001};
    test::UdpEndpoint peer{60001};
    test::UdpEndpoint sender;
    pdtest::Monitor monitor;
    test::ChildProcess lock;
};

TEST_F(PdTumblerixUnreadConsole, MalformedFloodLeavesKeysAndStatusRequestsAnswered) {
    // 2000 END-without-BEGIN datagrams: one 85-byte console line each would
    // be 170 KB, far more than the pipe holds (64 KB).
    ASSERT_TRUE(flood({0x21, 0x00, 0x00, 0x00, 0x01, 0x02}, 2000));
    std::optional<test::Datagram> answer = answerToStatusRequest();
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
    std::optional<test::Datagram> answer = answerToStatusRequest();
    ASSERT_TRUE(answer) << "no answer to a status request after the empty datagrams";
    EXPECT_EQ(pdtest::content(*answer), pdtest::pdStatusMessage(1));
    EXPECT_TRUE(answersReset(panel, 10s)) << "no answer to the reset key after the empty datagrams";
    EXPECT_TRUE(lock.running());
}

}  // namespace
