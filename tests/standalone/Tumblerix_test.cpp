// The standalone lock end to end: the real program over UDP, this test
// playing the control panel (keys to 9000, display texts on 9001) and reading
// the console through a pseudo-terminal as a user's terminal shows it.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// Generous: under an emulator on a busy machine a step can take seconds.
constexpr auto kPatience = 15s;

const std::string kOpen = "The door is OPEN...\r\n";
const std::string kLocked = "The door is LOCKED...\r\n";
// The same on a pipe, which keeps "\n" as it is.
const std::string kOpenLine = "The door is OPEN...\n";

class StandaloneLock : public ::testing::Test {
  protected:
    // Starts the lock and waits until its key socket is bound; `prefix` runs
    // before it (see ChildProcess::start).
    void startLock(const std::vector<std::string>& prefix = {}) {
        ASSERT_TRUE(panel.ok()) << "port 9001 is taken";
        std::string path = support::programPath("TUMBLERIX");
        ASSERT_FALSE(path.empty()) << "TUMBLERIX_PATH is not set";
        ASSERT_TRUE(lock.start(path, {}, prefix));
        ASSERT_TRUE(lock.waitFor(kOpen, kPatience)) << lock.output();
        ASSERT_TRUE(support::waitUntilUdpBound(support::kKeyPort, kPatience)) << lock.output();
    }

    // One datagram per key.
    void press(const std::string& keys) {
        for (char k : keys) {
            ASSERT_TRUE(panel.sendTo(support::kKeyPort, std::string(1, k)));
        }
    }

    void sendDatagram(const std::string& bytes) {
        ASSERT_TRUE(panel.sendTo(support::kKeyPort, bytes));
    }

    // Receives as many display texts as `expected` holds and compares them in
    // order; every display datagram must be exactly four bytes.
    std::vector<support::Datagram> expectTexts(const Texts& expected) {
        std::vector<support::Datagram> got;
        Texts texts;
        for (size_t i = 0; i < expected.size(); ++i) {
            auto d = panel.receive(kPatience);
            if (!d) {
                break;
            }
            EXPECT_EQ(d->data.size(), 4u) << "display datagram \"" << d->text() << "\"";
            texts.push_back(d->text());
            got.push_back(std::move(*d));
        }
        EXPECT_EQ(texts, expected);
        return got;
    }

    // Nothing more arrives on the display within `window`.
    void expectNoText(std::chrono::milliseconds window = 400ms) {
        auto d = panel.receive(window);
        EXPECT_FALSE(d) << "unexpected display text \"" << d->text() << "\"";
    }

    // The console, as the terminal got it so far, once `last` has arrived.
    std::string consoleThrough(const std::string& last) {
        EXPECT_TRUE(lock.waitFor(last, kPatience)) << lock.output();
        return lock.collect(100ms);
    }

    support::UdpEndpoint panel{support::kDisplayPort};
    support::ChildProcess lock;
};

const Texts kLocking1234 = {"----", "1234", "----", "1234", "----", "1234", "----"};

long long millisBetween(const support::Datagram& a, const support::Datagram& b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b.arrival - a.arrival).count();
}

TEST_F(StandaloneLock, LocksWithACodeOpensWithItAndRelocksWithANewOne) {
    startLock();
    expectNoText();  // nothing is shown before the first key

    press("1234L");
    expectTexts({"---1", "--12", "-123", "1234"});
    auto locking = expectTexts(kLocking1234);
    ASSERT_EQ(locking.size(), 7u);
    // 250 ms between the texts of the locking sequence, 500 ms before the last
    // (the pause after the console line); bounds are loose, the order is not.
    for (size_t i = 1; i < locking.size(); ++i) {
        long long gap = millisBetween(locking[i - 1], locking[i]);
        EXPECT_GE(gap, 100) << "before text " << i;
        EXPECT_LE(gap, 5000) << "before text " << i;
    }
    EXPECT_GE(millisBetween(locking.front(), locking.back()),
              (5 * support::kLockingStep).count());  // 1750 on an idle machine
    // The bell of the final clearing has no newline after it, so a terminal
    // gets it only with the next line.
    EXPECT_EQ(consoleThrough(kLocked), kOpen + kLocked);

    press("1234");
    auto opening = expectTexts({"---1", "--12", "-123", "1234", "----"});
    ASSERT_EQ(opening.size(), 5u);
    EXPECT_GE(millisBetween(opening[3], opening[4]), 100);
    EXPECT_EQ(consoleThrough(kOpen + kLocked + "\a" + kOpen), kOpen + kLocked + "\a" + kOpen);

    // Locking again takes the new code: the old one no longer opens.
    press("0000L");
    expectTexts({"---0", "--00", "-000", "0000"});
    expectTexts({"----", "0000", "----", "0000", "----", "0000", "----"});
    press("1234");
    expectTexts({"---1", "--12", "-123", "1234", "----"});
    press("0000");
    expectTexts({"---0", "--00", "-000", "0000", "----"});
    std::string before = kOpen + kLocked + "\a" + kOpen;
    EXPECT_EQ(consoleThrough(before + "\a" + kLocked + "\a\a" + kOpen),
              before + "\a" + kLocked + "\a\a" + kOpen);
    expectNoText();
}

TEST_F(StandaloneLock, ThirdWrongCodeWaitsTenSecondsAndKeysPressedMeanwhileCount) {
    startLock();
    press("1234L");
    expectTexts({"---1", "--12", "-123", "1234"});
    expectTexts(kLocking1234);

    press("1111");  // first wrong code
    expectTexts({"---1", "--11", "-111", "1111", "----"});
    press("22R");  // cleared before four digits: not a wrong code
    expectTexts({"---2", "--22", "----"});
    press("2222");  // second wrong code
    expectTexts({"---2", "--22", "-222", "2222", "----"});
    press("R");  // the reset key keeps the count of wrong codes
    expectTexts({"----"});
    press("Llx?");  // while locked, neither the lock key nor other keys do anything
    press("3333");  // third wrong code
    auto third = expectTexts({"---3", "--33", "-333", "3333", "WAIT"});
    ASSERT_EQ(third.size(), 5u);

    press("1234");  // during the wait: handled after it, as if pressed then
    auto after = expectTexts({"----", "---1", "--12", "-123", "1234", "----"});
    ASSERT_EQ(after.size(), 6u);
    long long waited = millisBetween(third[4], after[0]);
    EXPECT_GE(waited, std::chrono::milliseconds(support::kWait - 1s).count());
    EXPECT_LE(waited, 30000);

    // Six clearings rang the bell since the door locked: after the locking,
    // after 1111, the R of 22R, after 2222, the R, after the wait.
    EXPECT_EQ(consoleThrough(kLocked + "\a\a\a\a\a\a" + kOpen),
              kOpen + kLocked + "\a\a\a\a\a\a" + kOpen);
    expectNoText();
}

TEST_F(StandaloneLock, KeyDatagramEdgeCases) {
    startLock();
    sendDatagram("");   // an empty datagram is no key
    sendDatagram("x");  // nor is an unknown byte
    press("1");
    sendDatagram("");  // not even the previous key again
    press("2L");       // fewer than four digits do not lock
    expectTexts({"---1", "--12", "----"});

    press("12345");  // a fifth digit clears the entry and is dropped
    expectTexts({"---1", "--12", "-123", "1234", "----"});
    press("6R");  // the next digit starts a new entry
    expectTexts({"---6", "----"});

    sendDatagram("987654");  // one key: its first byte
    press("876");
    expectTexts({"---9", "--98", "-987", "9876"});
    sendDatagram("L123");  // the lock key
    expectTexts({"----", "9876", "----", "9876", "----", "9876", "----"});
    EXPECT_EQ(consoleThrough(kLocked), kOpen + "\a\a\a" + kLocked);

    press("12R");
    expectTexts({"---1", "--12", "----"});
    press("9876");
    expectTexts({"---9", "--98", "-987", "9876", "----"});
    EXPECT_EQ(consoleThrough(kLocked + "\a\a" + kOpen),
              kOpen + "\a\a\a" + kLocked + "\a\a" + kOpen);
    expectNoText();
}

TEST_F(StandaloneLock, KeyPortTakenGivesAClearErrorAndExitStatusOne) {
    support::UdpEndpoint squatter(support::kKeyPort);
    ASSERT_TRUE(squatter.ok());
    std::string path = support::programPath("TUMBLERIX");
    ASSERT_TRUE(lock.start(path));
    EXPECT_EQ(lock.waitExit(kPatience), 1);
    const std::string& out = lock.output();
    EXPECT_NE(out.find("Tumblerix: cannot open the key socket on 127.0.0.1 UDP port 9000: "
                       "bind failed: Address already in use\r\n"),
              std::string::npos)
        << out;
}

// A console that is not a terminal (a file, a pipe) gets each line when it
// is printed, not when the program ends (a killed one never does); the bell,
// which ends no line, comes with the next one.
TEST_F(StandaloneLock, AConsoleThatIsNotATerminalGetsEachLineAtOnce) {
    ASSERT_TRUE(panel.ok()) << "port 9001 is taken";
    lock.consoleToPipe();
    ASSERT_TRUE(lock.start(support::programPath("TUMBLERIX")));
    ASSERT_TRUE(lock.waitFor("The door is OPEN...\n", kPatience)) << lock.output();
    ASSERT_TRUE(support::waitUntilUdpBound(support::kKeyPort, kPatience));
    press("1234L");
    expectTexts({"---1", "--12", "-123", "1234"});
    expectTexts(kLocking1234);
    ASSERT_TRUE(lock.waitFor("The door is LOCKED...\n", kPatience)) << lock.output();
    press("1234");
    expectTexts({"---1", "--12", "-123", "1234", "----"});
    ASSERT_TRUE(lock.waitFor("\aThe door is OPEN...\n", kPatience)) << lock.output();
    EXPECT_EQ(lock.collect(100ms),
              "The door is OPEN...\nThe door is LOCKED...\n\aThe door is OPEN...\n");
}

// A supervisor's stop (SIGTERM, SIGINT, SIGHUP): the bell that the console
// holds until a line comes goes out first, and the program ends by that same
// signal.
TEST_F(StandaloneLock, AStopSignalLetsTheConsoleTakeWhatIsLeftAndEndsByThatSignal) {
    for (int stop : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(stop);
        startLock();
        ASSERT_FALSE(HasFatalFailure());
        press("r");
        expectTexts({"----"});
        ASSERT_EQ(::kill(lock.pid(), stop), 0);
        EXPECT_EQ(lock.waitExit(kPatience), -1) << "ended with a status";
        EXPECT_EQ(lock.endedHow(), "signal " + std::to_string(stop));
        EXPECT_EQ(lock.output(), kOpen + "\a");
    }
}

// The reset key until its "----" comes back, `times` times, each answered
// before the next is sent, so that all of them count: as fast as the lock
// answers. False at the first that gets no answer.
::testing::AssertionResult resetsAnswered(support::UdpEndpoint& panel, size_t times) {
    for (size_t i = 0; i < times; ++i) {
        if (!panel.sendTo(support::kKeyPort, std::string(1, support::kResetKey))) {
            return ::testing::AssertionFailure() << "reset key " << i << " not sent";
        }
        auto d = panel.receive(kPatience);
        if (!d || d->text() != "----") {
            return ::testing::AssertionFailure()
                   << "no \"----\" for reset key " << i << " of " << times;
        }
    }
    return ::testing::AssertionSuccess();
}

// With its console a pipe nobody reads, the lock goes on answering keys at
// full rate for far longer than the pipe and its own buffer can hold: it
// drops what does not fit. Once the reader takes the pipe, the lines that
// come are whole and in order, one line counts what was lost, and every
// bell and line the lock made is either seen or counted.
TEST_F(StandaloneLock, AConsoleNobodyReadsNeverStopsTheLock) {
    ASSERT_TRUE(panel.ok());
    lock.consoleToPipe();
    ASSERT_TRUE(lock.start(support::programPath("TUMBLERIX")));
    const size_t pipeBytes = lock.shrinkConsole();
    ASSERT_GT(pipeBytes, 0u) << "the console pipe cannot be shrunk";
    ASSERT_TRUE(lock.waitFor(kOpenLine, kPatience)) << lock.output();
    ASSERT_TRUE(support::waitUntilUdpBound(support::kKeyPort, kPatience)) << lock.output();

    // One bell for each: twice what the pipe and the lock together hold.
    const size_t resets = 2 * pipeBytes + 8192;
    ASSERT_TRUE(resetsAnswered(panel, resets));
    press("1234L");  // and a lock whose line finds no room
    expectTexts({"---1", "--12", "-123", "1234"});
    expectTexts(kLocking1234);

    // The reader catches up: what the lock kept follows without a key, then
    // the count. The door opens after it, and its line comes whole.
    ASSERT_TRUE(lock.waitFor(" lines lost\n", kPatience)) << lock.output().size();
    press("1234");
    expectTexts({"---1", "--12", "-123", "1234", "----"});
    ASSERT_TRUE(lock.waitFor(" lines lost\n" + kOpenLine, kPatience));

    std::string out = lock.output();
    out.erase(out.rfind('\n') + 1);  // the bell after the last line waits for another
    const size_t bells = static_cast<size_t>(std::count(out.begin(), out.end(), '\a'));
    std::string text = out;
    text.erase(std::remove(text.begin(), text.end(), '\a'), text.end());
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(text.substr(at, nl - at));
    }
    // The first line, the locked line unless it found no room, one count,
    // the open line.
    ASSERT_TRUE(lines.size() == 3 || lines.size() == 4) << text;
    const std::string& countLine = lines[lines.size() - 2];
    unsigned long lost = 0;
    int end = 0;
    ASSERT_EQ(std::sscanf(countLine.c_str(), "console: %lu lines lost%n", &lost, &end), 1)
        << countLine;
    ASSERT_EQ(static_cast<size_t>(end), countLine.size()) << countLine;
    std::vector<std::string> expected = {"The door is OPEN..."};
    if (lines.size() == 4) {
        expected.push_back("The door is LOCKED...");
    }
    expected.push_back(countLine);
    expected.push_back("The door is OPEN...");
    EXPECT_EQ(lines, expected);
    const size_t seenLines = lines.size() - 1;
    EXPECT_GT(lost, 0u);
    // Made: the first line, a bell a reset, the locked line and its bell,
    // the open line.
    EXPECT_EQ(bells + seenLines + lost, 1 + resets + 2 + 1);
    EXPECT_TRUE(lock.running());
}

// With the reader of its console gone, a write fails (it would raise
// SIGPIPE): the lock drops what it cannot write and goes on serving.
TEST_F(StandaloneLock, AConsoleReaderThatGoesAwayDoesNotEndTheLock) {
    ASSERT_TRUE(panel.ok());
    lock.consoleToPipe();
    ASSERT_TRUE(lock.start(support::programPath("TUMBLERIX")));
    ASSERT_TRUE(lock.waitFor(kOpenLine, kPatience)) << lock.output();
    ASSERT_TRUE(support::waitUntilUdpBound(support::kKeyPort, kPatience)) << lock.output();
    lock.closeConsole();

    press("1234L");  // the locked line is written to nobody
    expectTexts({"---1", "--12", "-123", "1234"});
    ASSERT_EQ(expectTexts(kLocking1234).size(), kLocking1234.size()) << "ended in the write";
    press("1234");
    expectTexts({"---1", "--12", "-123", "1234", "----"});
    // Enough bells that they go out without a line, and fail too.
    EXPECT_TRUE(resetsAnswered(panel, 2000));
    EXPECT_TRUE(lock.running()) << "ended with status " << lock.waitExit(kPatience);
}

// A program that cannot start ends with its error line and status 1 even
// when its console is full and nobody reads it: it waits a bounded time for
// the console, then gives up on what it cannot write.
TEST_F(StandaloneLock, AFullConsoleDoesNotKeepAFailedStartFromEnding) {
    // Standard output a pipe of a page, filled before the lock starts, as by
    // a stalled log collector; standard error stays on the terminal.
    ASSERT_GT(lock.outputToPipe(/*shrunk=*/true, /*filled=*/true), 0u);
    support::UdpEndpoint squatter(support::kKeyPort);
    ASSERT_TRUE(squatter.ok());
    ASSERT_TRUE(lock.start(support::programPath("TUMBLERIX")));
    EXPECT_EQ(lock.waitExit(kPatience), 1) << "still waiting for its console";
    EXPECT_NE(lock.output().find("Tumblerix: cannot open the key socket on 127.0.0.1 UDP port "
                                 "9000: bind failed: Address already in use\r\n"),
              std::string::npos)
        << lock.output();
}

// A file holding `text`, removed at the end of the test.
struct TempFile {
    explicit TempFile(const std::string& text) {
        char name[] = "/tmp/tumblerix-test-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            ssize_t n = write(fd, text.data(), text.size());
            (void)n;
            close(fd);
        }
    }
    ~TempFile() { std::remove(path.c_str()); }
    std::string path;
};

TEST_F(StandaloneLock, WithoutLocalhostNoTextIsSentAndTheLockGoesOn) {
    if (geteuid() != 0 || system("unshare -m true 2>/dev/null") != 0) {
        GTEST_SKIP() << "needs a mount namespace to hide the host table";
    }
    // A host table without "localhost" and a resolver that asks nothing else.
    TempFile hosts("");
    TempFile nsswitch("hosts: files\n");
    startLock({"unshare", "-m", "sh", "-c",
               "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/nsswitch.conf && "
               "shift 2 && exec \"$@\"",
               "sh", hosts.path, nsswitch.path});
    press("1234L");
    EXPECT_TRUE(lock.waitFor(kLocked, kPatience)) << lock.output();
    expectNoText();
    EXPECT_TRUE(lock.running());
}

}  // namespace
