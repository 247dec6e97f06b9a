// Log lines as the console and the monitoring endpoint (UDP 60421) see them,
// with the real clock and channels.
#include "ecoaLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "osl004_apos.h"
#include "pdTumblerix_ecoaLog.h"
#include "posix_apos_binding.h"
#include "stdout_capture.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

namespace {

using namespace std::chrono_literals;

// The endpoint is a member, so it is set up before SetUp runs and before a test logs its first
// line. GoogleTest builds a new fixture object for each test, so each test starts with its own
// endpoint.
class LogLines : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test goes on to judge
        // silence on an endpoint that never opened.
        ASSERT_TRUE(monitoring_.ok());
        create_tx_socket();
        setup_tx_addr(&txAddr_monitoring, "localhost", support::kMonitoringPort);
    }

    // The datagrams that arrived, each as text.
    std::vector<std::string> received(std::chrono::milliseconds window = 150ms) {
        // Collects whatever comes within the window, so a duplicate shows up as an extra element.
        // An empty result means only that nothing arrived in that time.
        std::vector<std::string> all;
        for (auto& d : monitoring_.drain(window)) {
            all.push_back(d.text());
        }
        return all;
    }

    // Whole seconds are enough: callers read this before and after logging, and the inclusive
    // comparison still holds when the second ticks over in between.
    static uint32_t now() {
        Time_Type t{};
        Time_Status_Type s;
        Get_Absolute_Local_Time(&t, &s);
        return t.Seconds;
    }

    support::UdpEndpoint monitoring_{support::kMonitoringPort};
};

// A line with its time stamp: `pattern` is literal text in which each "#"
// stands for one decimal number (a leading minus allowed), collected in order.
bool matches(const std::string& line, const std::string& pattern,
             std::vector<std::string>* numbers = nullptr) {
    // The one cursor into `line`; each pattern character either moves it on or ends the match.
    size_t at = 0;
    for (char p : pattern) {
        if (p != '#') {
            if (at >= line.size() || line[at] != p) {
                return false;
            }
            ++at;
            continue;
        }
        // `start` includes the minus sign and `digits` does not, so a lone "-" is refused. With
        // "-12" at the cursor, start is 0, digits is 1, the scan stops at 3 and "-12" is stored.
        size_t start = at;
        if (at < line.size() && line[at] == '-') {
            ++at;
        }
        size_t digits = at;
        // Takes every digit there is, so a pattern needs something other than a digit after "#":
        // "# #:" splits "12 345:" into 12 and 345.
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
            ++at;
        }
        if (at == digits) {
            return false;
        }
        if (numbers != nullptr) {
            numbers->push_back(line.substr(start, at - start));
        }
    }
    // Text left over in the line is a mismatch, which is how an added newline or a second line
    // gets noticed.
    return at == line.size();
}

// The seconds and nanoseconds of a stamped line lie within [before, after].
void expectTimeBetween(const std::vector<std::string>& stamp, uint32_t before, uint32_t after) {
    // Guards the two element reads below. It leaves only this helper; the calling test carries on.
    ASSERT_EQ(stamp.size(), 2u);
    // The comparison is unsigned: a printed "-1" would become 4294967295 and break the upper
    // bound.
    uint32_t seconds = static_cast<uint32_t>(std::stoll(stamp[0]));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_LE(std::stoll(stamp[1]), 999999999);
}

TEST_F(LogLines, ContainerLineIsOneDatagramOfExactLengthAndAConsoleLine) {
    struct Case {
        void (*log)(const char*, int, logLevel_t);
        logLevel_t level;
        const char* prefix;
    };
    const Case cases[] = {
        {logContainerLevelMessage, LOG_LEVEL_CONTAINER_LEVEL_1, "$4_pdTumblerix~Level1/"},
        {logGenericContainerLevelMessage, LOG_LEVEL_CONTAINER_LEVEL_1, "$4_GENERIC~Level1/"},
        {logGenericContainerLevelMessage, LOG_LEVEL_CONTAINER_LEVEL_2, "$4_GENERIC~Level2/"},
        {logContainerLevelMessage, LOG_LEVEL_CONTAINER_LEVEL_3, "$4_pdTumblerix~Level3/"},
    };
    for (const Case& c : cases) {
        // The length handed over is that of strlen, so it counts the newline but not the
        // terminating zero.
        const char* message = "FAULT HANDLER NOT FOUND\n";
        uint32_t before = now();
        // Capture wraps only the logging call and stops before the checks, so that GoogleTest's
        // own output does not end up in the compared text.
        support::StdoutCapture out;
        c.log(message, static_cast<int>(std::strlen(message)), c.level);
        std::string console = out.stop();
        uint32_t after = now();
        auto lines = received();
        ASSERT_EQ(lines.size(), 1u) << c.prefix;
        std::vector<std::string> stamp;
        ASSERT_TRUE(
            matches(lines[0], std::string(c.prefix) + "# #:FAULT HANDLER NOT FOUND\n", &stamp))
            << lines[0];
        expectTimeBetween(stamp, before, after);
        // Equality covers the time stamp too: console and datagram must show the same seconds and
        // nanoseconds.
        EXPECT_EQ(console, lines[0]);
    }
}

TEST_F(LogLines, ContainerLineKeepsTheMessageEndingAndPercentSigns) {
    support::StdoutCapture out;
    // If this text were ever used as a format string, "%s" and "%d" would be replaced or read
    // missing arguments. It also has no newline, which the logger must not supply.
    const char* message = "100% %s %d";
    logContainerLevelMessage(message, static_cast<int>(std::strlen(message)),
                             LOG_LEVEL_CONTAINER_LEVEL_1);
    // Printed straight after the message, so any byte the logger added at its end would stand
    // between the two.
    std::printf("next");
    std::string console = out.stop();
    auto lines = received();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(matches(lines[0], "$4_pdTumblerix~Level1/# #:100% %s %d")) << lines[0];
    EXPECT_EQ(console, lines[0] + "next");
}

TEST_F(LogLines, UnhandledContainerLevelPrintsItsNoticeAndTheNumber) {
    support::StdoutCapture out;
    logGenericContainerLevelMessage("odd\n", 4, LOG_LEVEL_FATAL);
    std::string console = out.stop();
    // The notice comes first, on a line of its own; then the message follows with the number 5
    // where a level name would stand.
    EXPECT_TRUE(
        matches(console, "logContainerLevelMessage - unhandled log level\n$4_GENERIC~5/# #:odd\n"))
        << console;
    EXPECT_TRUE(received().empty()) << "level 5 is a console level";
}

TEST_F(LogLines, SinkRoutesEachLevel) {
    struct Case {
        // Levels are plain numbers cast at the call, so the table can go past the named ones, as
        // with 255.
        uint32_t level;
        bool console, monitoring;
    };
    // The values sit at the edges where routing changes: 0 and 5 go to the console, 6 and 8 to
    // both, 9 to monitoring alone, and 10 upwards to the console again.
    const Case cases[] = {{0, true, false}, {5, true, false},  {6, true, true},   {8, true, true},
                          {9, false, true}, {10, true, false}, {255, true, false}};
    for (const Case& c : cases) {
        std::string text = "line at " + std::to_string(c.level);
        support::StdoutCapture out;
        ecoaLog(text.c_str(), static_cast<int>(text.size()), static_cast<logLevel_t>(c.level));
        EXPECT_EQ(out.stop(), c.console ? text : "") << c.level;
        // Silence is given a shorter wait to keep the test quick. A datagram that came later would
        // be picked up by the next case, whose text names another level.
        auto lines = received(c.monitoring ? 150ms : 50ms);
        EXPECT_EQ(lines, c.monitoring ? std::vector<std::string>{text} : std::vector<std::string>{})
            << c.level;
    }
}

TEST_F(LogLines, ModuleStateLinesGoToMonitoringOnly) {
    support::StdoutCapture out;
    for (ECOA_Platform__module_states_type s : {0u, 1u, 2u, 7u}) {
        logModuleStateChange(s, "Tumblerix/Tumblerix_modMain_Inst");
    }
    EXPECT_EQ(out.stop(), "");
    // One comparison of the whole list checks text, count and order; state 7 has no name and
    // appears as its number.
    EXPECT_EQ(received(), (std::vector<std::string>{"$3_Tumblerix/Tumblerix_modMain_Inst:IDLE",
                                                    "$3_Tumblerix/Tumblerix_modMain_Inst:READY",
                                                    "$3_Tumblerix/Tumblerix_modMain_Inst:RUNNING",
                                                    "$3_Tumblerix/Tumblerix_modMain_Inst:7"}));
}

// `size` is set apart from the bytes copied, so a case can claim fewer or more than it supplies.
// The copy itself stops at 256 to stay inside the buffer.
ECOA__log textOf(const std::string& s, ECOA__uint32 size) {
    ECOA__log log{};
    std::memcpy(log.data, s.data(), s.size() < 256 ? s.size() : 256);
    log.current_size = size;
    return log;
}

TEST_F(LogLines, ModuleTextGivesAConsoleLineAndAMonitoringLineWithOneTime) {
    const std::string full(256, 'x');
    struct Case {
        ECOA__log log;
        logLevel_t level;
        const char* name;
        std::string text;
    };
    // The shorter of size and first zero byte decides: "abcdef" with size 3 gives "abc", and
    // "ab\0cd" with size 5 gives "ab". That string needs its explicit length, or the constructor
    // would stop at the zero as well.
    const Case cases[] = {
        {textOf("abc", 3), LOG_LEVEL_INFO, "INFO", "abc"},
        {textOf("", 0), LOG_LEVEL_TRACE, "TRACE", ""},
        {textOf("abcdef", 3), LOG_LEVEL_DEBUG, "DEBUG", "abc"},
        {textOf(std::string("ab\0cd", 5), 5), LOG_LEVEL_WARNING, "WARNING", "ab"},
        {textOf(full, 256), LOG_LEVEL_ERROR, "ERROR", full},
        {textOf(full, 1000), LOG_LEVEL_FATAL, "FATAL", full},  // never past the 256
    };
    for (const Case& c : cases) {
        uint32_t before = now();
        support::StdoutCapture out;
        logFormattedModuleMessage(c.log, c.level, "cpu", "pdTumblerix");
        std::string console = out.stop();
        uint32_t after = now();
        std::vector<std::string> stamp;
        ASSERT_TRUE(matches(console,
                            "# seconds, # nanoseconds:0:" + std::string(c.name) +
                                ":cpu:pdTumblerix:" + c.text + "\n",
                            &stamp))
            << console;
        expectTimeBetween(stamp, before, after);
        auto lines = received();
        ASSERT_EQ(lines.size(), 1u);
        // Built from the numbers read off the console line, so a second clock reading for the
        // datagram would fail here.
        EXPECT_EQ(lines[0], "$5_pdTumblerix~" + std::string(c.name) + "/" + stamp[0] + " " +
                                stamp[1] + ":" + c.text + "\n");
    }
}

TEST_F(LogLines, UnhandledModuleLevelPrintsItsNoticeAndTheNumber) {
    support::StdoutCapture out;
    logFormattedModuleMessage(textOf("abc", 3), static_cast<logLevel_t>(12), "cpu", "pdTumblerix");
    std::string console = out.stop();
    EXPECT_TRUE(matches(console,
                        "logFormattedModuleMessage - unhandled log level\n"
                        "# seconds, # nanoseconds:0:12:cpu:pdTumblerix:abc\n"))
        << console;
    auto lines = received();
    // Exactly one datagram: the notice stays on the console, while the message still goes to both.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(matches(lines[0], "$5_pdTumblerix~12/# #:abc\n")) << lines[0];
}

}  // namespace
