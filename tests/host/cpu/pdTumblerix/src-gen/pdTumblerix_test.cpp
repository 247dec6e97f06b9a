// The real pdTumblerix program end to end: the tests play the control panel
// (keys to 9000, display texts on 9001), the PF manager (60001, sending to
// 60000) and the monitoring endpoint (60421).
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "pd_program_fixture.h"
#include "wire_facts.h"

namespace {

using namespace std::chrono_literals;
using pdtest::Bytes;
using pdtest::kListening;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

class PdTumblerix : public pdtest::PdProgramTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(panel.ok());
        ASSERT_TRUE(monitor.ok());
    }

    // Starts the program and takes its two start-up status messages.
    void start(const std::vector<std::string>& prefix = {}) {
        startProgram(lock, prefix);
        if (HasFatalFailure()) {
            return;
        }
        // Both were sent before the line was printed, so both wait already.
        auto first = peer.receive(0ms);
        auto second = peer.receive(0ms);
        ASSERT_TRUE(first && second) << "status messages before \"" << kListening << "\"";
        startup = {first->data, second->data};
        ASSERT_TRUE(monitor.waitFor("$3_Tumblerix/Tumblerix_modMain_Inst:RUNNING"));
        // The panel key listener runs beside the start-up; keys sent before
        // it has bound its port would be lost.
        ASSERT_TRUE(support::waitUntilUdpBound(support::kKeyPort, 10s));
    }

    void fromPeer(const Bytes& message) { sendToLock(peer, message); }

    // PD 0 comes up: the PD answers once with its own status.
    void peerUp() {
        fromPeer(pdtest::statusMessage(0, 1));
        auto answer = peer.receive(10s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(pdtest::content(*answer), pdtest::pdStatusMessage(1));
        ASSERT_TRUE(monitor.waitFor("PD 0 is now up\n"));
    }

    void keys(const std::string& k) {
        for (char c : k) {
            ASSERT_TRUE(panel.sendTo(support::kKeyPort, std::string(1, c)));
        }
    }

    // The next `n` display texts (fewer when they stop coming in time).
    std::vector<std::string> display(size_t n, std::chrono::milliseconds timeout = 20s) {
        std::vector<std::string> texts;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (texts.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto d = left.count() > 0 ? panel.receive(left) : std::nullopt;
            if (!d) {
                break;
            }
            EXPECT_EQ(d->data.size(), 4u);
            texts.push_back(d->text());
        }
        return texts;
    }

    // What was sent before this neither reached the peer nor logged a line:
    // the PD handles messages in order, and the next line is this probe's.
    void expectQuietBeforeAProbe() {
        fromPeer(pdtest::eliMessage(0, 3, pdtest::word(0)));
        auto line = monitor.next();
        ASSERT_TRUE(line);
        EXPECT_EQ(pdtest::containerText(*line), "ELI_In received UNKNOWN_OPERATION error");
        EXPECT_FALSE(peer.receive(200ms));
    }

    support::UdpEndpoint peer{support::kPeerPort};
    pdtest::Monitor monitor;
    support::ChildProcess lock;
    std::vector<Bytes> startup;
};

TEST_F(PdTumblerix, StartsUpAnnouncingItselfDownThenUp) {
    start();
    EXPECT_EQ(startup[0], pdtest::concat({0x31, 0x01, 0x00, 0x00}, pdtest::pdStatusMessage(0)));
    EXPECT_EQ(startup[1], pdtest::concat({0x31, 0x01, 0x01, 0x00}, pdtest::pdStatusMessage(1)));
    auto lines = monitor.lines(0ms);
    auto ready = std::find(lines.begin(), lines.end(), "$3_Tumblerix/Tumblerix_modMain_Inst:READY");
    auto running =
        std::find(lines.begin(), lines.end(), "$3_Tumblerix/Tumblerix_modMain_Inst:RUNNING");
    EXPECT_LT(ready, running);
    EXPECT_FALSE(peer.receive(500ms)) << "a third message only answers PD 0 coming up";
    EXPECT_THAT(lock.output(), Not(HasSubstr("$3_"))) << "state lines go to monitoring only";
}

TEST_F(PdTumblerix, AnswersThePeerComingUpOnceAndItsStatusRequests) {
    start();
    peerUp();
    EXPECT_TRUE(lock.waitFor("PD 0 is now up", 10s)) << "on the console too";
    fromPeer(pdtest::statusMessage(0, 1));  // a repetition only refreshes
    EXPECT_FALSE(peer.receive(500ms));

    fromPeer(pdtest::eliMessage(0, 2, {}));
    auto answer = peer.receive(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(pdtest::content(*answer), pdtest::pdStatusMessage(1));

    fromPeer(pdtest::eliMessage(5, 2, {}));
    ASSERT_TRUE(monitor.waitFor("ERROR - failed to Get_Send_VC_ID for PD - 5\n"));
    EXPECT_FALSE(peer.receive(500ms));
    auto lines = monitor.lines(0ms);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("is now up") != l.npos; }),
              1);
}

TEST_F(PdTumblerix, ReportsWhatItCannotServeAndIgnoresWhatItNeedNot) {
    start();
    peerUp();
    fromPeer(pdtest::eliMessage(0, 3, pdtest::word(12)));
    ASSERT_TRUE(monitor.waitFor("ELI_In received UNKNOWN_OPERATION error"));
    fromPeer(pdtest::eliMessage(0, 9, {}));
    ASSERT_TRUE(monitor.waitFor("ELI_In received an unhandled message type"));
    EXPECT_FALSE(peer.receive(200ms));

    // Versioned data pulls (this PD has no versioned data) and other domains.
    fromPeer(pdtest::eliMessage(0, 4, pdtest::word(0xFFFFFFFF)));
    fromPeer(pdtest::eliMessage(0, 4, pdtest::word(7)));
    fromPeer(pdtest::eliMessage(0, 1, pdtest::concat(pdtest::word(0), pdtest::word(0)), 1));
    fromPeer(pdtest::eliMessage(0, 2, {}, 3));
    // Version and sequence number are not looked at: this goes down.
    fromPeer(pdtest::eliMessage(0, 1, pdtest::concat(pdtest::word(0), pdtest::word(0)), 2, 7, 99));
    expectQuietBeforeAProbe();
    // PD 0 went down with that last status message, so it comes up again.
    peerUp();
}

TEST_F(PdTumblerix, DropsPlatformMessagesTooShortForTheirField) {
    start();
    fromPeer(pdtest::eliMessage(0, 1, {1, 0}));
    ASSERT_TRUE(monitor.waitFor(
        "ELI_In dropped platform message 1 from PD 0: payload of 2 bytes, 4 needed\n"));
    fromPeer(pdtest::eliMessage(0, 4, {}));
    ASSERT_TRUE(monitor.waitFor(
        "ELI_In dropped platform message 4 from PD 0: payload of 0 bytes, 4 needed\n"));
    EXPECT_FALSE(peer.receive(300ms)) << "PD 0 did not come up";
    peerUp();
}

TEST_F(PdTumblerix, AnswersAMessageThatSpansSeveralDatagrams) {
    start();
    Bytes big = pdtest::eliMessage(0, 2, Bytes(140000, 0x42));
    auto parts = pdtest::fragments(big);
    ASSERT_EQ(parts.size(), 3u);
    for (auto& d : parts) {
        ASSERT_TRUE(peer.sendTo(support::kPdPort, d));
    }
    auto answer = peer.receive(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(pdtest::content(*answer), pdtest::pdStatusMessage(1));
}

// Another socket on the host that sends on the peer's own platform and
// channel between the fragments of the peer's largest messages disturbs none
// of them: each sender's fragments are joined on their own, and the other
// socket's are refused with the lines they always had.
TEST_F(PdTumblerix, AnotherSenderOnThePeersSlotDisturbsNoneOfItsMessages) {
    start();
    peerUp();
    // Each of these, were it the peer's, would end its message under
    // assembly (a new BEGIN, an END, a BEGIN-END on platform 0, channel 1).
    const std::vector<Bytes> foreign = {
        {0x00, 0x01, 0x00, 0x00, 0x0A, 0xEC},  // a BEGIN not of full size
        {0x20, 0x01, 0x00, 0x00, 0x42},        // an END
        {0x30, 0x01, 0x00, 0x00, 0x0A},        // a BEGIN-END shorter than an ELI header
    };
    const auto request = pdtest::fragments(pdtest::eliMessage(0, 2, Bytes(327515 - 20, 0x42)));
    ASSERT_EQ(request.size(), 5u);
    support::UdpEndpoint other;
    ASSERT_TRUE(other.ok());
    // The lock has taken everything sent so far, so its receive buffer has
    // room for the next full fragment.
    auto taken = [] {
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (support::udpReceiveQueue(support::kPdPort).value_or(0) > 0) {
            if (std::chrono::steady_clock::now() > giveUp) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    };
    for (size_t round = 0; round < 8; ++round) {
        for (size_t i = 0; i < request.size(); ++i) {
            ASSERT_TRUE(taken());
            ASSERT_TRUE(peer.sendTo(support::kPdPort, request[i]));
            if (i + 1 < request.size()) {
                ASSERT_TRUE(other.sendTo(support::kPdPort, foreign[(round + i) % foreign.size()]));
            }
        }
        auto answer = peer.receive(10s);
        ASSERT_TRUE(answer) << "the peer's message of round " << round << " was lost";
        EXPECT_EQ(pdtest::content(*answer), pdtest::pdStatusMessage(1));
    }
    EXPECT_FALSE(peer.receive(300ms)) << "one answer to each message";
    const auto& lines = monitor.lines();
    auto logged = [&lines](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(), [&text](const std::string& l) {
            return pdtest::containerText(l) == text;
        });
    };
    EXPECT_GT(logged("reassemble ERROR - received a BEGIN message not of full size (65503)\n"), 0);
    EXPECT_GT(logged("reassemble ERROR - END received before BEGIN\n"), 0);
    EXPECT_GT(logged("reassemble ERROR - BEGIN-END message shorter than the 20-byte ELI header\n"),
              0);
    EXPECT_EQ(logged("reassemble ERROR - received a 2nd message from same sender without "
                     "completing 1st!\n"),
              0);
    EXPECT_EQ(logged("reassemble ERROR - Total assembled size does not match expected payload "
                     "size\n"),
              0);
}

TEST_F(PdTumblerix, IsALockBehindThePanel) {
    start();
    // Only the first byte of a key datagram counts; unknown keys do nothing.
    ASSERT_TRUE(panel.sendTo(support::kKeyPort, std::string("12")));
    ASSERT_TRUE(panel.sendTo(support::kKeyPort, std::string("x")));
    ASSERT_TRUE(panel.sendTo(support::kKeyPort, std::string()));
    keys("7");
    EXPECT_THAT(display(2), ElementsAre("---1", "--17"));
    keys("r");
    EXPECT_THAT(display(1), ElementsAre("----"));
    keys("0042l");
    EXPECT_THAT(display(11), ElementsAre("---0", "--00", "-004", "0042", "----", "0042", "----",
                                         "0042", "----", "0042", "----"));
    ASSERT_TRUE(lock.waitFor("The door is LOCKED...", 10s));
    keys("L");  // a locked door ignores the lock key
    keys("0042");
    EXPECT_THAT(display(5), ElementsAre("---0", "--00", "-004", "0042", "----"));
    ASSERT_TRUE(lock.waitFor("The door is OPEN...", 10s));
    keys("1111R");
    EXPECT_THAT(display(5), ElementsAre("---1", "--11", "-111", "1111", "----"));
    EXPECT_FALSE(panel.receive(300ms));
    EXPECT_THAT(lock.output(), HasSubstr("\a"));
    EXPECT_THAT(lock.output(), Not(HasSubstr("not queued")));
}

TEST_F(PdTumblerix, HoldsTheLockForTenSecondsAfterThreeWrongCodesAndQueuesKeysMeanwhile) {
    start();
    keys("1234L");
    ASSERT_EQ(display(11).size(), 11u);
    // One attempt at a time: keys come faster than the lock shows them, and
    // no more than eight digits may wait.
    for (const char* attempt : {"0000", "0001"}) {
        keys(attempt);
        ASSERT_EQ(display(5).back(), "----");
    }
    keys("0002");
    EXPECT_THAT(display(5), ElementsAre("---0", "--00", "-000", "0002", "WAIT"));
    auto waitShown = std::chrono::steady_clock::now();
    // During the pause: ten digits (eight queue), nine resets (eight queue).
    keys("9876543210");
    keys("RRRRRRRRR");
    ASSERT_TRUE(monitor.waitFor("Queue Full for digit in Tumblerix Tumblerix_modMain_Inst\n"));
    ASSERT_TRUE(monitor.waitFor("Queue Full for digit in Tumblerix Tumblerix_modMain_Inst\n"));
    ASSERT_TRUE(monitor.waitFor("Queue Full for reset in Tumblerix Tumblerix_modMain_Inst\n"));
    auto after = display(1, 30s);
    auto pause = std::chrono::steady_clock::now() - waitShown;
    ASSERT_THAT(after, ElementsAre("----"));
    EXPECT_GE(pause, 9s);
    EXPECT_LT(pause, 25s);
    // The queued keys, in order: two wrong four-digit attempts, then eight resets.
    std::vector<std::string> expected = {"---9", "--98", "-987", "9876", "----",
                                         "---5", "--54", "-543", "5432", "----"};
    expected.insert(expected.end(), 8, "----");
    EXPECT_EQ(display(expected.size()), expected);
    EXPECT_FALSE(panel.receive(500ms));
    auto lines = monitor.lines(0ms);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Queue Full") != l.npos; }),
              3);
}

TEST_F(PdTumblerix, ASecondCopyFindsItsPortTakenAndEnds) {
    start();
    support::ChildProcess second;
    ASSERT_TRUE(second.start(support::programPath("PDTUMBLERIX")));
    EXPECT_EQ(second.waitExit(30s), 1) << "a failure, which a supervisor must see";
    EXPECT_THAT(second.output(), HasSubstr("Bind failed"));
    EXPECT_TRUE(lock.running());
}

// Each empty datagram is dropped with its line, and what follows is served
// at once (not a second later for each).
TEST_F(PdTumblerix, EmptyDatagramsDoNotHoldUpThePeer) {
    start();
    peerUp();
    support::UdpEndpoint sender;
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(sender.sendTo(support::kPdPort, Bytes{}));
    }
    fromPeer(pdtest::eliMessage(0, 2, {}));
    auto answer = peer.receive(10s);
    ASSERT_TRUE(answer) << "no answer to a status request behind 30 empty datagrams";
    EXPECT_EQ(pdtest::content(*answer), pdtest::pdStatusMessage(1));
    EXPECT_TRUE(lock.waitFor("failed to receive message - errno = 0", 5s));
}

// A console that is not a terminal (a file, a pipe) gets each line when it
// is printed; the bell, which ends no line, comes with the next one.
TEST_F(PdTumblerix, AConsoleThatIsNotATerminalGetsEachLineAtOnce) {
    lock.consoleToPipe();
    ASSERT_TRUE(lock.start(support::programPath("PDTUMBLERIX")));
    ASSERT_TRUE(lock.waitFor(kListening + "\n", 30s)) << lock.output();
    ASSERT_TRUE(monitor.waitFor("$3_Tumblerix/Tumblerix_modMain_Inst:RUNNING"));
    ASSERT_TRUE(support::waitUntilUdpBound(support::kKeyPort, 10s));
    keys("1234L");
    ASSERT_EQ(display(11).size(), 11u);
    ASSERT_TRUE(lock.waitFor("The door is LOCKED...\n", 10s)) << lock.output();
    keys("1234");
    ASSERT_EQ(display(5).size(), 5u);
    ASSERT_TRUE(lock.waitFor("\aThe door is OPEN...\n", 10s)) << lock.output();
}

// The start-up that will fail fails before it announces anything: the peer
// is never told of a lock that then dies.
TEST_F(PdTumblerix, EndsWhenThePanelPortIsTakenBeforeItTellsThePeerAnything) {
    support::UdpEndpoint squatter(support::kKeyPort);
    ASSERT_TRUE(squatter.ok());
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(lock.start(support::programPath("PDTUMBLERIX")));
        EXPECT_EQ(lock.waitExit(30s), 1);
        EXPECT_THAT(lock.output(),
                    HasSubstr("cannot listen for the control panel on 127.0.0.1:9000: the key "
                              "socket: bind failed: Address already in use"));
        EXPECT_THAT(lock.output(), Not(HasSubstr(pdtest::kListening)));
        EXPECT_FALSE(peer.receive(100ms)) << "the peer was told of a lock that cannot run";
        EXPECT_THAT(monitor.lines(0ms), Not(testing::Contains(HasSubstr(":RUNNING"))));
    }
}

// A supervisor's stop: the lock ends by that same signal once the console
// has taken what the ring held.
TEST_F(PdTumblerix, AStopSignalEndsItByThatSignal) {
    start();
    keys("r");
    ASSERT_EQ(display(1).size(), 1u);
    ASSERT_EQ(::kill(lock.pid(), SIGTERM), 0);
    EXPECT_EQ(lock.waitExit(10s), -1);
    EXPECT_EQ(lock.endedHow(), "signal " + std::to_string(SIGTERM));
    EXPECT_THAT(lock.output(), HasSubstr("\a"));
}

TEST_F(PdTumblerix, WorksForAnUnprivilegedUser) {
    start(support::unprivilegedPrefix());
    peerUp();
    keys("4321L");
    EXPECT_EQ(display(11).size(), 11u);
    ASSERT_TRUE(lock.waitFor("The door is LOCKED...", 10s));
    keys("4321");
    EXPECT_THAT(display(5), ElementsAre("---4", "--43", "-432", "4321", "----"));
    ASSERT_TRUE(lock.waitFor("The door is OPEN...", 10s));
}

}  // namespace
