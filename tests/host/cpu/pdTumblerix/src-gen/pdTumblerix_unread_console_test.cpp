// The real pdTumblerix with a console nobody reads (standard output a pipe
// that is never read, as a paused terminal or a stalled serial line): a
// flood of malformed datagrams must not fill it, so keys and status requests
// are still answered, and the first lines of the flood still appear exactly.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "pd_test_peer.h"

namespace {

using namespace std::chrono_literals;

// The program with standard output and error on a pipe whose reading end
// this process holds and never reads. Killed at the end.
class UnreadConsoleLock {
  public:
    bool start(const std::string& path) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        std::vector<std::string> words;
        std::istringstream emulator(std::getenv("TEST_EMULATOR") ? std::getenv("TEST_EMULATOR")
                                                                 : "");
        for (std::string w; emulator >> w;) {
            words.push_back(w);
        }
        words.push_back(path);
        std::vector<char*> argv;
        for (auto& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        unread_ = out[0];
        return pid_ > 0;
    }
    bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    ~UnreadConsoleLock() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (unread_ >= 0) {
            close(unread_);
        }
    }

  private:
    pid_t pid_ = -1;
    int unread_ = -1;
};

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

TEST(PdTumblerixUnreadConsole, MalformedFloodLeavesKeysAndStatusRequestsAnswered) {
    test::UdpEndpoint panel(9001);
    test::UdpEndpoint peer(60001);
    test::UdpEndpoint sender;
    pdtest::Monitor monitor;
    ASSERT_TRUE(panel.ok() && peer.ok() && sender.ok() && monitor.ok());
    UnreadConsoleLock lock;
    ASSERT_TRUE(lock.start(test::programPath("PDTUMBLERIX")));
    ASSERT_TRUE(monitor.waitFor("Tumblerix_modMain_Inst:RUNNING", 30s));
    ASSERT_TRUE(answersReset(panel, 10s));
    panel.drain(300ms);
    peer.drain(300ms);

    // 2000 END-without-BEGIN datagrams: one 85-byte console line each would
    // be 170 KB, far more than the pipe holds (64 KB). Sent in small groups so
    // that the lock's receive buffer takes them all.
    const test::Bytes endWithoutBegin = {0x21, 0x00, 0x00, 0x00, 0x01, 0x02};
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(sender.sendTo(60000, endWithoutBegin));
        if (i % 50 == 49) {
            std::this_thread::sleep_for(2ms);
        }
    }
    // A status request from the peer, behind the flood, is answered (sent
    // again while none comes: under an emulator the flood may still fill the
    // lock's receive buffer).
    std::optional<test::Datagram> answer;
    for (int attempt = 0; attempt < 10 && !answer; ++attempt) {
        for (auto& d : pdtest::fragments(pdtest::eliMessage(0, 2, {}))) {
            ASSERT_TRUE(sender.sendTo(60000, d));
        }
        answer = peer.receive(2s);
    }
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

}  // namespace

// Empty datagrams are dropped without a pause, each with its console line
// (38 bytes): 5000 of them would be 190 KB, far more than the pipe holds, and
// the receive thread would block in the write. Only a burst goes out.
TEST(PdTumblerixUnreadConsole, EmptyDatagramFloodLeavesKeysAndStatusRequestsAnswered) {
    test::UdpEndpoint panel(9001);
    test::UdpEndpoint peer(60001);
    test::UdpEndpoint sender;
    pdtest::Monitor monitor;
    ASSERT_TRUE(panel.ok() && peer.ok() && sender.ok() && monitor.ok());
    UnreadConsoleLock lock;
    ASSERT_TRUE(lock.start(test::programPath("PDTUMBLERIX")));
    ASSERT_TRUE(monitor.waitFor("Tumblerix_modMain_Inst:RUNNING", 30s));
    ASSERT_TRUE(answersReset(panel, 10s));
    panel.drain(300ms);
    peer.drain(300ms);

    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(sender.sendTo(60000, test::Bytes{}));
        if (i % 50 == 49) {
            std::this_thread::sleep_for(2ms);
        }
    }
    std::optional<test::Datagram> answer;
    for (int attempt = 0; attempt < 10 && !answer; ++attempt) {
        for (auto& d : pdtest::fragments(pdtest::eliMessage(0, 2, {}))) {
            ASSERT_TRUE(sender.sendTo(60000, d));
        }
        answer = peer.receive(2s);
    }
    ASSERT_TRUE(answer) << "no answer to a status request after the empty datagrams";
    EXPECT_EQ(pdtest::content(*answer), pdtest::pdStatusMessage(1));
    EXPECT_TRUE(answersReset(panel, 10s)) << "no answer to the reset key after the empty datagrams";
    EXPECT_TRUE(lock.running());
}
