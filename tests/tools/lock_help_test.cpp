// Both locks take no arguments: -h and --help say what the program is,
// --version gives the project's version, anything else is refused, and in
// neither case does any part of the lock start (no start-up line, nothing
// sent to the panel, the peer or the monitoring endpoint).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct HelpCase {
    const char* name;     // the case's name in the test report
    const char* program;  // the environment's name for its path (TUMBLERIX_PATH, ...)
    std::vector<std::string> args;
    int status;
    const char* says;
    const char* started;  // the console line of a lock that did start
};

// The program and its arguments, for the report of a failed case.
void PrintTo(const HelpCase& c, std::ostream* os) {
    *os << c.program;
    for (const std::string& a : c.args) {
        *os << " " << a;
    }
}

const char* const kStandaloneStarted = "The door is OPEN...";
const char* const kPdStarted = "Listening for the control panel...";

const HelpCase kCases[] = {
    {"Tumblerix_help",
     "TUMBLERIX",
     {"--help"},
     0,
     "usage: Tumblerix [--help | --version]\r\n",
     kStandaloneStarted},
    {"Tumblerix_version",
     "TUMBLERIX",
     {"--version"},
     0,
     "Tumblerix " TUMBLERIX_VERSION "\r\n",
     kStandaloneStarted},
    {"Tumblerix_h",
     "TUMBLERIX",
     {"-h"},
     0,
     "Exit status: 1 a socket cannot be opened",
     kStandaloneStarted},
    {"Tumblerix_argument",
     "TUMBLERIX",
     {"9000"},
     2,
     "Tumblerix: takes no arguments, not \"9000\" (try --help)",
     kStandaloneStarted},
    {"Tumblerix_help_and_more",
     "TUMBLERIX",
     {"--help", "--verbose"},
     2,
     "not \"--verbose\"",
     kStandaloneStarted},
    {"pdTumblerix_help",
     "PDTUMBLERIX",
     {"--help"},
     0,
     "usage: pdTumblerix [--help | --version]\r\n",
     kPdStarted},
    {"pdTumblerix_version",
     "PDTUMBLERIX",
     {"--version"},
     0,
     "pdTumblerix " TUMBLERIX_VERSION "\r\n",
     kPdStarted},
    {"pdTumblerix_version_and_more",
     "PDTUMBLERIX",
     {"--version", "now"},
     2,
     "not \"--version\"",
     kPdStarted},
    {"pdTumblerix_h",
     "PDTUMBLERIX",
     {"-h"},
     0,
     "Exit status: 1 port 60000 taken (after \"Bind failed\")",
     kPdStarted},
    {"pdTumblerix_option",
     "PDTUMBLERIX",
     {"--bogus"},
     2,
     "pdTumblerix: takes no arguments, not \"--bogus\" (try --help)",
     kPdStarted},
    {"pdTumblerix_h_and_more", "PDTUMBLERIX", {"-h", "now"}, 2, "not \"now\"", kPdStarted},
};

class LockHelp : public ::testing::TestWithParam<HelpCase> {
  protected:
    // Where a lock that started would send: its display texts, its first
    // status message, its log lines.
    support::UdpEndpoint panel{support::kDisplayPort};
    support::UdpEndpoint peer{support::kPeerPort};
    support::UdpEndpoint monitor{support::kMonitoringPort};
};

TEST_P(LockHelp, AnswersHelpAndRefusesArgumentsWithoutStarting) {
    const HelpCase& c = GetParam();
    ASSERT_TRUE(panel.ok() && peer.ok() && monitor.ok()) << "a port of the session is taken";
    support::ChildProcess program;
    ASSERT_TRUE(program.start(support::programPath(c.program), c.args));
    EXPECT_EQ(program.waitExit(30s), c.status);
    EXPECT_THAT(program.output(), HasSubstr(c.says));
    EXPECT_THAT(program.output(), Not(HasSubstr(c.started)));
    EXPECT_FALSE(peer.receive(200ms)) << "a status message reached the peer";
    EXPECT_FALSE(monitor.receive(0ms)) << "a log line reached the monitoring endpoint";
    EXPECT_FALSE(panel.receive(0ms)) << "a display text reached the panel";
}

INSTANTIATE_TEST_SUITE_P(BothLocks, LockHelp, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HelpCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
