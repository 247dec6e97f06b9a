// The control panel's scripted mode against the real standalone lock.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "datagram_recorder.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 30s;  // generous: emulated programs start slowly

struct Line {
    double at;
    std::string text;
};

// "  1.234 TEXT" lines as the panel prints them.
std::vector<Line> parse(const std::string& output) {
    std::vector<Line> lines;
    std::istringstream in(output);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') {
            l.pop_back();
        }
        Line parsed{};
        char text[64] = {};
        if (std::sscanf(l.c_str(), "%lf %63s", &parsed.at, text) == 2) {
            parsed.text = text;
            lines.push_back(parsed);
        }
    }
    return lines;
}

TEST(PanelScripted, SendsTheKeysAndPrintsEveryTextWithItsTime) {
    support::ChildProcess lock;
    ASSERT_TRUE(lock.start(support::programPath("TUMBLERIX")));
    ASSERT_TRUE(support::waitUntilUdpBound(support::kKeyPort, kPatience)) << lock.output();

    support::ChildProcess panel;
    ASSERT_TRUE(
        panel.start(support::programPath("TUMBLERIX_PANEL"), {"--keys", "1234L", "--wait", "4"}));
    EXPECT_EQ(panel.waitExit(kPatience), 0) << panel.output();

    std::vector<Line> lines = parse(panel.output());
    std::vector<std::string> texts;
    for (const Line& l : lines) {
        texts.push_back(l.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"---1", "--12", "-123", "1234", "----", "1234",
                                               "----", "1234", "----", "1234", "----"}))
        << panel.output();
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_LE(lines[i - 1].at, lines[i].at);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_GE(lines.back().at - lines[4].at, 1.5);  // the locking sequence takes its time
}

TEST(PanelScripted, DisplayPortTakenGivesAClearErrorAndExitStatusOne) {
    support::UdpEndpoint squatter(support::kDisplayPort);
    ASSERT_TRUE(squatter.ok());
    support::ChildProcess panel;
    ASSERT_TRUE(panel.start(support::programPath("TUMBLERIX_PANEL"), {"--keys", "1"}));
    EXPECT_EQ(panel.waitExit(kPatience), 1);
    EXPECT_NE(panel.output().find("tumblerix-panel: cannot receive display texts on 127.0.0.1 "
                                  "UDP port 9001: Address already in use"),
              std::string::npos)
        << panel.output();
}

// Plays the lock: every key datagram the scripted panel sends to 9000, with
// the time it arrived, and the panel's exit status (3: no display text came
// back).
std::vector<support::Datagram> keysSentBy(const std::vector<std::string>& args, int& status,
                                          std::string& output) {
    support::DatagramRecorder lock(support::kKeyPort);
    EXPECT_TRUE(lock.ok());
    support::ChildProcess panel;
    EXPECT_TRUE(panel.start(support::programPath("TUMBLERIX_PANEL"), args));
    status = panel.waitExit(kPatience);
    output = panel.output();
    return lock.datagrams();
}

std::string textOf(const std::vector<support::Datagram>& keys) {
    std::string text;
    for (const auto& k : keys) {
        text += k.text();
    }
    return text;
}

double spanMs(const std::vector<support::Datagram>& keys) {
    return std::chrono::duration<double, std::milli>(keys.back().arrival - keys.front().arrival)
        .count();
}

// Each key is sent at its own deadline, `gap` times its place after the
// first, so the whole burst takes at least its gaps (less the first key's
// own delay, allowed a full default gap here). A key never goes early.
TEST(PanelScripted, PacesTheKeysByDefaultAndKeepsTheirOrder) {
    int status = -1;
    std::string output;
    auto keys = keysSentBy({"--keys", "000011112222", "--wait", "0.2"}, status, output);
    EXPECT_EQ(textOf(keys), "000011112222");
    ASSERT_EQ(keys.size(), 12u);
    EXPECT_GE(spanMs(keys), 11 * support::kPanelKeyGap.count() - support::kPanelKeyGap.count());
    // Nobody answered: a script learns that from the exit status.
    EXPECT_EQ(status, 3);
    EXPECT_NE(output.find("tumblerix-panel: no display text arrived: no lock answered"),
              std::string::npos)
        << output;
}

TEST(PanelScripted, KeepsAGapOfOneMillisecond) {
    std::string sent;
    for (int i = 0; i < 10; ++i) {
        sent += "0123456789";
    }
    int status = -1;
    std::string output;
    auto keys = keysSentBy({"--keys", sent, "--gap", "1", "--wait", "0"}, status, output);
    EXPECT_EQ(textOf(keys), sent);
    ASSERT_EQ(keys.size(), 100u);
    EXPECT_GE(spanMs(keys), 99 - 20);
    EXPECT_EQ(status, 3);
}

// Twelve keys, three wrong codes, against a locked door: the protection-domain
// lock queues at most eight waiting keys of each kind, and the default pace
// keeps a script inside that, so both locks end in WAIT.
TEST(PanelScripted, ThreeWrongCodesReachWaitOnBothLocksAtTheDefaultPace) {
    for (const char* program : {"TUMBLERIX", "PDTUMBLERIX"}) {
        SCOPED_TRACE(program);
        support::ChildProcess lock;
        ASSERT_TRUE(lock.start(support::programPath(program), {}, support::unprivilegedPrefix()));
        ASSERT_TRUE(support::waitUntilUdpBound(support::kKeyPort, kPatience)) << lock.output();
        support::ChildProcess locking;
        ASSERT_TRUE(locking.start(support::programPath("TUMBLERIX_PANEL"),
                                  {"--keys", "1234L", "--wait", "3"}));
        ASSERT_EQ(locking.waitExit(kPatience), 0) << locking.output();
        ASSERT_TRUE(lock.waitFor("The door is LOCKED...", kPatience)) << lock.output();

        support::ChildProcess panel;
        ASSERT_TRUE(panel.start(support::programPath("TUMBLERIX_PANEL"),
                                {"--keys", "000011112222", "--wait", "1"}));
        EXPECT_EQ(panel.waitExit(kPatience), 0);
        std::vector<std::string> texts;
        for (const Line& l : parse(panel.output())) {
            texts.push_back(l.text);
        }
        EXPECT_EQ(texts, (std::vector<std::string>{"---0", "--00", "-000", "0000", "----", "---1",
                                                   "--11", "-111", "1111", "----", "---2", "--22",
                                                   "-222", "2222", "WAIT"}))
            << panel.output() << lock.output();
    }
}

// The interactive panel on a terminal, starting the lock as `make run` does:
// the keys typed reach the lock, its console shows in the pane, and quitting
// the panel stops the lock.
TEST(PanelInteractive, StartsTheLockShowsItsConsoleAndStopsItOnQuit) {
    setenv("TERM", "vt100", 1);
    std::string emulator =
        std::getenv("TEST_EMULATOR") != nullptr ? std::getenv("TEST_EMULATOR") : "";
    std::string lockCommand =
        (emulator.empty() ? "" : emulator + " ") + support::programPath("TUMBLERIX");
    support::ChildProcess panel;
    ASSERT_TRUE(panel.start(support::programPath("TUMBLERIX_PANEL"), {"--run", lockCommand}));
    // The screen shows the lock's first console line, or the panel says at
    // once that this build has no screen.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (panel.output().find("The door is OPEN...") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        if (!panel.running()) {
            panel.collect(100ms);
            if (panel.output().find("without ncurses") != std::string::npos) {
                GTEST_SKIP() << "this build of the panel has no interactive mode";
            }
            FAIL() << panel.output();
        }
        panel.waitFor("The door is OPEN...", 100ms);
    }
    ASSERT_NE(panel.output().find("The door is OPEN..."), std::string::npos) << panel.output();
    ASSERT_TRUE(support::waitUntilUdpBound(support::kKeyPort, kPatience));
    ASSERT_TRUE(panel.write("1234L"));
    EXPECT_TRUE(panel.waitFor("The door is LOCKED...", kPatience)) << panel.output();
    ASSERT_TRUE(panel.write("q"));
    EXPECT_EQ(panel.waitExit(kPatience), 0);
    support::UdpEndpoint keyPort(support::kKeyPort);
    EXPECT_TRUE(keyPort.ok()) << "the lock still holds port 9000";
}

// What `make run` starts: the protection-domain lock with its peer and the
// monitoring endpoint behind the panel, all of them stopped when it quits.
TEST(RunSession, PdSessionBringsUpTheLockWithItsPeerAndStopsAllOnQuit) {
    const char* emulator = std::getenv("TEST_EMULATOR");
    if (emulator != nullptr && *emulator != '\0') {
        GTEST_SKIP() << "the session script starts native programs only";
    }
    setenv("TERM", "vt100", 1);
    std::string panelPath = support::programPath("TUMBLERIX_PANEL");
    std::string build = panelPath.substr(0, panelPath.rfind("/tools/"));
    support::ChildProcess session;
    // The checks below search the raw terminal output, which holds a console
    // line only if the panel drew it. On 80x24 the console pane shows eight
    // rows: a busy start-up (the peer's lines take three rows each) can scroll
    // a line out of the pane before the panel's next redraw, leaving it only
    // in the scrollback, and a row redrawn in place is sent only where it
    // changed. A pane taller than everything the session prints up to the
    // quit makes each line land once, whole, on a row of its own.
    session.terminalSize(100, 120);
    ASSERT_TRUE(session.start(std::string(TUMBLERIX_SOURCE_DIR) + "/tools/panel/run-session",
                              {build, "pd"}));
    if (!session.waitFor("PD 0 is now up", kPatience)) {
        session.collect(100ms);
        if (session.output().find("without ncurses") != std::string::npos) {
            GTEST_SKIP() << "this build of the panel has no interactive mode";
        }
        FAIL() << session.output();
    }
    ASSERT_TRUE(support::waitUntilUdpBound(support::kKeyPort, kPatience));
    ASSERT_TRUE(session.write("1234L"));
    EXPECT_TRUE(session.waitFor("The door is LOCKED...", kPatience)) << session.output();
    ASSERT_TRUE(session.write("q"));
    EXPECT_EQ(session.waitExit(kPatience), 0);
    for (uint16_t port :
         {support::kKeyPort, support::kPdPort, support::kPeerPort, support::kMonitoringPort}) {
        support::UdpEndpoint freed(port);
        EXPECT_TRUE(freed.ok()) << "port " << port << " is still held";
    }
}

}  // namespace
