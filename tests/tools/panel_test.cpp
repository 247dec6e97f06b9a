// The control panel's scripted mode against the real standalone lock.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "udp_endpoint.h"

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
    test::ChildProcess lock;
    ASSERT_TRUE(lock.start(test::programPath("TUMBLERIX")));
    ASSERT_TRUE(test::waitUntilUdpBound(9000, kPatience)) << lock.output();

    test::ChildProcess panel;
    ASSERT_TRUE(
        panel.start(test::programPath("TUMBLERIX_PANEL"), {"--keys", "1234L", "--wait", "4"}));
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
    test::UdpEndpoint squatter(9001);
    ASSERT_TRUE(squatter.ok());
    test::ChildProcess panel;
    ASSERT_TRUE(panel.start(test::programPath("TUMBLERIX_PANEL"), {"--keys", "1"}));
    EXPECT_EQ(panel.waitExit(kPatience), 1);
    EXPECT_NE(panel.output().find("tumblerix-panel: cannot receive display texts on 127.0.0.1 "
                                  "UDP port 9001: Address already in use"),
              std::string::npos)
        << panel.output();
}

// The interactive panel on a terminal, starting the lock as `make run` does:
// the keys typed reach the lock, its console shows in the pane, and quitting
// the panel stops the lock.
TEST(PanelInteractive, StartsTheLockShowsItsConsoleAndStopsItOnQuit) {
    setenv("TERM", "vt100", 1);
    std::string emulator =
        std::getenv("TEST_EMULATOR") != nullptr ? std::getenv("TEST_EMULATOR") : "";
    std::string lockCommand =
        (emulator.empty() ? "" : emulator + " ") + test::programPath("TUMBLERIX");
    test::ChildProcess panel;
    ASSERT_TRUE(panel.start(test::programPath("TUMBLERIX_PANEL"), {"--run", lockCommand}));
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
    ASSERT_TRUE(test::waitUntilUdpBound(9000, kPatience));
    ASSERT_TRUE(panel.write("1234L"));
    EXPECT_TRUE(panel.waitFor("The door is LOCKED...", kPatience)) << panel.output();
    ASSERT_TRUE(panel.write("q"));
    EXPECT_EQ(panel.waitExit(kPatience), 0);
    test::UdpEndpoint keyPort(9000);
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
    std::string panelPath = test::programPath("TUMBLERIX_PANEL");
    std::string build = panelPath.substr(0, panelPath.rfind("/tools/"));
    test::ChildProcess session;
    ASSERT_TRUE(
        session.start(std::string(TUMBLERIX_SOURCE_DIR) + "/tools/run-session", {build, "pd"}));
    if (!session.waitFor("PD 0 is now up", kPatience)) {
        session.collect(100ms);
        if (session.output().find("without ncurses") != std::string::npos) {
            GTEST_SKIP() << "this build of the panel has no interactive mode";
        }
        FAIL() << session.output();
    }
    ASSERT_TRUE(test::waitUntilUdpBound(9000, kPatience));
    ASSERT_TRUE(session.write("1234L"));
    EXPECT_TRUE(session.waitFor("The door is LOCKED...", kPatience)) << session.output();
    ASSERT_TRUE(session.write("q"));
    EXPECT_EQ(session.waitExit(kPatience), 0);
    for (uint16_t port : {9000, 60000, 60001, 60421}) {
        test::UdpEndpoint freed(port);
        EXPECT_TRUE(freed.ok()) << "port " << port << " is still held";
    }
}

}  // namespace
