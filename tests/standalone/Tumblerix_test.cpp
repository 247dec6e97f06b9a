// The standalone lock end to end: the real program over UDP, this test
// playing the control panel (keys to 9000, display texts on 9001) and reading
// the console through a pseudo-terminal as a user's terminal shows it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "udp_endpoint.h"

namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// Generous: under an emulator on a busy machine a step can take seconds.
constexpr auto kPatience = 15s;

const std::string kOpen = "The door is OPEN...\r\n";
const std::string kLocked = "The door is LOCKED...\r\n";

class StandaloneLock : public ::testing::Test {
  protected:
    // Starts the lock and waits until its key socket is bound; `prefix` runs
    // before it (see ChildProcess::start).
    void startLock(const std::vector<std::string>& prefix = {}) {
        ASSERT_TRUE(panel.ok()) << "port 9001 is taken";
        std::string path = test::programPath("TUMBLERIX");
        ASSERT_FALSE(path.empty()) << "TUMBLERIX_PATH is not set";
        ASSERT_TRUE(lock.start(path, {}, prefix));
        ASSERT_TRUE(lock.waitFor(kOpen, kPatience)) << lock.output();
        ASSERT_TRUE(test::waitUntilUdpBound(9000, kPatience)) << lock.output();
    }

    // One datagram per key.
    void press(const std::string& keys) {
        for (char k : keys) {
            ASSERT_TRUE(panel.sendTo(9000, std::string(1, k)));
        }
    }

    void sendDatagram(const std::string& bytes) { ASSERT_TRUE(panel.sendTo(9000, bytes)); }

    // Receives as many display texts as `expected` holds and compares them in
    // order; every display datagram must be exactly four bytes.
    std::vector<test::Datagram> expectTexts(const Texts& expected) {
        std::vector<test::Datagram> got;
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

    test::UdpEndpoint panel{9001};
    test::ChildProcess lock;
};

const Texts kLocking1234 = {"----", "1234", "----", "1234", "----", "1234", "----"};

long long millisBetween(const test::Datagram& a, const test::Datagram& b) {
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
    EXPECT_GE(millisBetween(locking.front(), locking.back()), 1250);  // 1750 on an idle machine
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
    EXPECT_GE(waited, 9000);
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
    press("12L");       // fewer than four digits do not lock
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

// The program takes no arguments: -h and --help say what it is, anything else
// is refused, and in neither case does the lock start.
TEST_F(StandaloneLock, AnswersHelpAndRefusesArgumentsWithoutStarting) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--help"}, 0, "usage: Tumblerix\r\n"},
        {{"-h"}, 0, "Exit status: 1 a socket cannot be opened"},
        {{"9000"}, 2, "Tumblerix: takes no arguments, not \"9000\" (try --help)"},
        {{"--help", "--verbose"}, 2, "not \"--verbose\""},
    };
    for (const Case& c : cases) {
        test::ChildProcess program;
        ASSERT_TRUE(program.start(test::programPath("TUMBLERIX"), c.args));
        EXPECT_EQ(program.waitExit(kPatience), c.status) << c.args[0];
        EXPECT_NE(program.output().find(c.says), std::string::npos) << program.output();
        EXPECT_EQ(program.output().find(kOpen), std::string::npos) << program.output();
    }
}

TEST_F(StandaloneLock, KeyPortTakenGivesAClearErrorAndExitStatusOne) {
    test::UdpEndpoint squatter(9000);
    ASSERT_TRUE(squatter.ok());
    std::string path = test::programPath("TUMBLERIX");
    ASSERT_TRUE(lock.start(path));
    EXPECT_EQ(lock.waitExit(kPatience), 1);
    const std::string& out = lock.output();
    EXPECT_NE(out.find("Tumblerix: cannot open the key socket on 127.0.0.1 UDP port 9000: "
                       "Address already in use\r\n"),
              std::string::npos)
        << out;
}

// A console that is not a terminal (a file, a pipe) gets each line when it
// is printed, not when the program ends (a killed one never does); the bell,
// which ends no line, comes with the next one.
TEST_F(StandaloneLock, AConsoleThatIsNotATerminalGetsEachLineAtOnce) {
    ASSERT_TRUE(panel.ok()) << "port 9001 is taken";
    lock.consoleToPipe();
    ASSERT_TRUE(lock.start(test::programPath("TUMBLERIX")));
    ASSERT_TRUE(lock.waitFor("The door is OPEN...\n", kPatience)) << lock.output();
    ASSERT_TRUE(test::waitUntilUdpBound(9000, kPatience));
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
