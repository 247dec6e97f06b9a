// The real pdTumblerix when what is around it fails: no PF manager or no
// monitoring endpoint listening, a peer that goes down and comes back, no
// thread to be had at start-up, and the lock itself killed and started again.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "pd_program_fixture.h"
#include "wire_facts.h"

namespace {

using namespace std::chrono_literals;
using pdtest::Bytes;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

class PdTumblerixFaults : public pdtest::PdProgramTest {
  protected:
    void SetUp() override { ASSERT_TRUE(panel.ok() && sender.ok()); }

    // Starts a copy of the program and waits until it serves keys: the
    // reset key is refused until the lock runs, then shows "----".
    void start(support::ChildProcess& lock) {
        startProgram(lock);
        if (HasFatalFailure()) {
            return;
        }
        for (auto end = std::chrono::steady_clock::now() + 10s;;) {
            ASSERT_TRUE(panel.sendTo(support::kKeyPort, std::string("r")));
            if (auto d = panel.receive(200ms)) {
                ASSERT_EQ(d->text(), "----");
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "no answer to the reset key";
        }
        panel.drain(300ms);  // answers to resets sent while it came up
    }

    // An ELI message from PD 0, from whatever port: the lock does not look.
    void fromPeer(const Bytes& message) { sendToLock(sender, message); }

    // Keys, then the display texts they give.
    std::vector<std::string> press(const std::string& keys, size_t texts) {
        for (char c : keys) {
            EXPECT_TRUE(panel.sendTo(support::kKeyPort, std::string(1, c)));
        }
        std::vector<std::string> got;
        while (got.size() < texts) {
            auto d = panel.receive(10s);
            if (!d) {
                break;
            }
            got.push_back(d->text());
        }
        return got;
    }

    support::UdpEndpoint sender;
};

TEST_F(PdTumblerixFaults, WithNoPeerListeningItServesAndAnswersThePeerOnceItListens) {
    pdtest::Monitor monitor;
    ASSERT_TRUE(monitor.ok());
    support::ChildProcess lock;
    start(lock);  // its two status messages went to a closed port
    fromPeer(pdtest::statusMessage(0, 1));
    ASSERT_TRUE(monitor.waitFor("PD 0 is now up\n"));  // answered to the closed port
    fromPeer(pdtest::eliMessage(0, 2, {}));
    EXPECT_THAT(press("42", 2), ElementsAre("---4", "--42"));

    support::UdpEndpoint peer(support::kPeerPort);
    ASSERT_TRUE(peer.ok());
    fromPeer(pdtest::eliMessage(0, 2, {}));
    auto answer = peer.receive(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(pdtest::content(*answer), pdtest::pdStatusMessage(1));
    EXPECT_TRUE(lock.running());
}

TEST_F(PdTumblerixFaults, WithNoMonitoringEndpointItServesAndLogsOnTheConsole) {
    support::UdpEndpoint peer(support::kPeerPort);
    ASSERT_TRUE(peer.ok());
    support::ChildProcess lock;
    start(lock);
    EXPECT_EQ(peer.drain(300ms).size(), 2u) << "status down, then up";
    fromPeer(pdtest::statusMessage(0, 1));
    auto answer = peer.receive(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(pdtest::content(*answer), pdtest::pdStatusMessage(1));
    EXPECT_TRUE(lock.waitFor("PD 0 is now up", 10s));
    EXPECT_THAT(press("7", 1), ElementsAre("---7"));
    EXPECT_TRUE(lock.running());
}

// The peer goes down and a new copy of it comes up on the same port: it is
// greeted as the first one was.
TEST_F(PdTumblerixFaults, APeerThatRestartsIsGreetedAgain) {
    pdtest::Monitor monitor;
    ASSERT_TRUE(monitor.ok());
    support::ChildProcess lock;
    auto peer = std::make_unique<support::UdpEndpoint>(support::kPeerPort);
    start(lock);
    peer->drain(300ms);
    fromPeer(pdtest::statusMessage(0, 1));
    ASSERT_TRUE(peer->receive(10s));
    ASSERT_TRUE(monitor.waitFor("PD 0 is now up\n"));

    fromPeer(pdtest::statusMessage(0, 0));  // going down: stored, not answered
    peer.reset();
    peer = std::make_unique<support::UdpEndpoint>(support::kPeerPort);
    ASSERT_TRUE(peer->ok());
    fromPeer(pdtest::statusMessage(0, 1));  // the new copy announces itself
    auto answer = peer->receive(10s);
    ASSERT_TRUE(answer) << "the restarted peer is answered";
    EXPECT_EQ(pdtest::content(*answer), pdtest::pdStatusMessage(1));
    ASSERT_TRUE(monitor.waitFor("PD 0 is now up\n"));
    EXPECT_FALSE(peer->receive(300ms)) << "one answer only";
    ASSERT_TRUE(lock.waitFor("PD 0 is now up", 5s));
    lock.collect(200ms);
    EXPECT_EQ(occurrences(lock.output(), "PD 0 is now up"), 2u);
}

// Nothing is kept across runs: a lock killed with its door locked comes up
// open, and announces itself to a peer that it greets afresh.
TEST_F(PdTumblerixFaults, KilledAndStartedAgainItComesUpOpenAndKnowsNoPeer) {
    pdtest::Monitor monitor;
    support::UdpEndpoint peer(support::kPeerPort);
    ASSERT_TRUE(monitor.ok() && peer.ok());
    auto lock = std::make_unique<support::ChildProcess>();
    start(*lock);
    fromPeer(pdtest::statusMessage(0, 1));
    ASSERT_TRUE(monitor.waitFor("PD 0 is now up\n"));
    press("1234l", 11);
    ASSERT_TRUE(lock->waitFor("The door is LOCKED...", 10s));
    lock->kill();
    peer.drain(300ms);

    lock = std::make_unique<support::ChildProcess>();
    start(*lock);
    auto announced = peer.drain(300ms);
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(pdtest::content(announced[0]), pdtest::pdStatusMessage(0));
    EXPECT_EQ(pdtest::content(announced[1]), pdtest::pdStatusMessage(1));
    // An open door locks with any four digits; a locked one would ignore the
    // lock key.
    press("5678l", 11);
    EXPECT_TRUE(lock->waitFor("The door is LOCKED...", 10s)) << lock->output();
    fromPeer(pdtest::statusMessage(0, 1));
    EXPECT_TRUE(peer.receive(10s)) << "PD 0 is down in the new run, so it is greeted";
    EXPECT_TRUE(monitor.waitFor("PD 0 is now up\n"));
}

// Under the user's process limit. The lock runs as a user of its own that
// runs nothing else, so the limit counts the lock's threads alone: a limit of
// n lets the process have n threads (its main thread the first) and refuses
// the next, as the limit of a user whose other processes use it up does.
class PdTumblerixWithoutThreads : public pdtest::PdProgramTest {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root, to run the lock as a user of its own: the process "
                            "limit of this user counts every process it runs";
        }
        ASSERT_TRUE(panel.ok() && peer.ok());
        uid = unusedUid();
        ASSERT_GT(uid, 0u) << "no uid without processes";
    }

    // A uid that no process has: one a test run of its own (by its pid).
    static uid_t unusedUid() {
        for (uid_t candidate = 200000 + static_cast<uid_t>(getpid()) % 100000 * 10,
                   last = candidate + 10;
             candidate < last; ++candidate) {
            if (!anyProcessOf(candidate)) {
                return candidate;
            }
        }
        return 0;
    }

    static bool anyProcessOf(uid_t owner) {
        std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
        if (!proc) {
            return true;
        }
        while (dirent* entry = readdir(proc.get())) {
            struct stat st {};
            if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' &&
                stat(("/proc/" + std::string(entry->d_name)).c_str(), &st) == 0 &&
                st.st_uid == owner) {
                return true;
            }
        }
        return false;
    }

    // Runs the program as `uid`, with at most `threads` threads when given.
    std::vector<std::string> asOwnUser(int threads = 0) const {
        std::vector<std::string> prefix;
        if (threads > 0) {
            prefix = {"prlimit", "--nproc=" + std::to_string(threads)};
        }
        std::string id = std::to_string(uid);
        prefix.insert(prefix.end(),
                      {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
        return prefix;
    }

    static int threadsOf(pid_t pid) {
        std::unique_ptr<DIR, int (*)(DIR*)> tasks(
            opendir(("/proc/" + std::to_string(pid) + "/task").c_str()), closedir);
        int n = 0;
        while (tasks && readdir(tasks.get()) != nullptr) {
            ++n;
        }
        return n - 2;  // "." and ".."
    }

    support::UdpEndpoint peer{support::kPeerPort};
    uid_t uid = 0;
};

// Every thread the start-up creates in turn, refused: the lock ends with
// status 1 after the error line, before it listens for the panel and before
// it tells the peer anything.
TEST_F(PdTumblerixWithoutThreads, EndsWithStatusOneWhenAThreadOfItsStartUpIsRefused) {
    // The lock's own threads, in the order it creates them: main, console
    // writer, the rate limit's reporter, timer signal, panel key listener,
    // module, timer event handler, ELI receive.
    constexpr int kOwnThreads = 8;
    support::ChildProcess healthy;
    startProgram(healthy, asOwnUser());
    ASSERT_FALSE(HasFatalFailure());
    // An emulator or a sanitizer may run threads of its own, all of them
    // before the lock's first.
    const int extra = threadsOf(healthy.pid()) - kOwnThreads;
    ASSERT_GE(extra, 0) << threadsOf(healthy.pid()) << " threads";
    healthy.kill();
    peer.drain(300ms);
    // The limit counts every task of the uid: none of a lock before may
    // still be on its way out when the next one starts.
    const auto settled = [this] {
        for (auto until = std::chrono::steady_clock::now() + 5s;
             anyProcessOf(uid) && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(10ms);
        }
        return !anyProcessOf(uid);
    };

    struct Case {
        const char* refused;
        int allowed;  // threads of the lock before the refused one
    };
    for (const Case& c : {Case{"timer signal", 3}, Case{"module", 5},
                          Case{"timer event handler", 6}, Case{"ELI receive", 7}}) {
        SCOPED_TRACE(c.refused);
        // Without real-time rights each thread is first made at its
        // priority, refused, ended and made again at normal priority; until
        // the kernel has released the ended one it counts against the limit,
        // and an earlier thread (the key listener) may be the one refused.
        // Such a start is started again.
        std::unique_ptr<support::ChildProcess> lock;
        int status = -1;
        for (int attempt = 0; attempt < 10; ++attempt) {
            ASSERT_TRUE(settled()) << "a task of uid " << uid << " stays";
            lock = std::make_unique<support::ChildProcess>();
            ASSERT_TRUE(
                lock->start(support::programPath("PDTUMBLERIX"), {}, asOwnUser(extra + c.allowed)));
            status = lock->waitExit(20s);
            if (lock->output().find("no thread for the panel key listener") == std::string::npos) {
                break;
            }
        }
        EXPECT_EQ(status, 1) << lock->output();
        const std::string& out = lock->output();
        size_t error = out.find("ERROR 11 - pthread_create\r\n");
        size_t failed = out.find("pdTumblerix: start-up failed");
        EXPECT_NE(error, std::string::npos) << out;
        EXPECT_NE(failed, std::string::npos) << out;
        EXPECT_LT(error, failed) << out;
        EXPECT_THAT(out, Not(HasSubstr(pdtest::kListening))) << out;
        EXPECT_TRUE(peer.drain(100ms).empty()) << "the peer was told of a lock that cannot run";
    }
}

}  // namespace
