// The tools as programs: the peer and the monitoring endpoint at work, and
// every tool's command-line refusals and output streams. On ports the
// system chooses, so these tests never meet the lock's fixed ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "udp_endpoint.h"

using namespace std::chrono_literals;
using support::Bytes;
using testing::HasSubstr;

namespace {

// The port a tool reports in its "listening on 127.0.0.1:PORT" line.
uint16_t listeningPort(support::ChildProcess& tool) {
    if (!tool.waitFor("listening on 127.0.0.1:", 10s) || !tool.waitFor("\n", 10s)) {
        ADD_FAILURE() << "tool said: " << tool.output();
        return 0;
    }
    const std::string mark = "listening on 127.0.0.1:";
    return static_cast<uint16_t>(
        std::strtoul(tool.output().c_str() + tool.output().find(mark) + mark.size(), nullptr, 10));
}

Bytes beginEnd(const Bytes& message) {
    Bytes d(4 + message.size());
    d[0] = 0x31;  // BEGIN-END from platform 1
    d[1] = 0x01;
    std::copy(message.begin(), message.end(), d.begin() + 4);
    return d;
}

Bytes statusMessage(uint8_t lp, uint8_t status) {
    return {0x0A, 0xEC, 0x02, 0x02, lp,   0x00, 0x00,   0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00,
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, status, 0x00, 0x00, 0x00, 0xB3, 0x86, 0xB9, 0x0B};
}

TEST(PeerTool, AnswersAsAPeerPdWould) {
    support::UdpEndpoint pd;
    ASSERT_TRUE(pd.ok());
    support::ChildProcess peer;
    ASSERT_TRUE(peer.start(support::programPath("TUMBLERIX_PF_PEER"),
                           {"--listen", "0", "--pd-port", std::to_string(pd.port())}));
    uint16_t port = listeningPort(peer);
    ASSERT_NE(port, 0);

    // The lock announces itself down, then up: one answer, for the up.
    pd.sendTo(port, beginEnd(statusMessage(1, 0)));
    pd.sendTo(port, beginEnd(statusMessage(1, 1)));
    auto answer = pd.receive(5s);
    ASSERT_TRUE(answer);
    Bytes expected = statusMessage(0, 1);
    ASSERT_EQ(answer->data.size(), 32u);
    EXPECT_EQ(Bytes(answer->data.begin() + 4, answer->data.end()), expected);
    EXPECT_EQ(answer->data[0] & 0x30, 0x30);
    // Hearing it again is no news.
    pd.sendTo(port, beginEnd(statusMessage(1, 1)));
    EXPECT_FALSE(pd.receive(500ms));
    ASSERT_TRUE(peer.waitFor("status 1 (up), deploymentID 0x0BB986B3", 5s));
    EXPECT_THAT(peer.output(), HasSubstr("<- 32 bytes BEGIN-END plid 1 chid 1 counter 0"));

    // A status request is answered; commands typed at the prompt are sent.
    pd.sendTo(port, beginEnd({0x0A, 0xEC, 2, 2, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    answer = pd.receive(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(Bytes(answer->data.begin() + 4, answer->data.end()), expected);
    ASSERT_TRUE(peer.write("down\n"));
    answer = pd.receive(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(Bytes(answer->data.begin() + 4, answer->data.end()), statusMessage(0, 0));
    ASSERT_TRUE(peer.write("nonsense\nquit\n"));
    EXPECT_EQ(peer.waitExit(10s), 0);
    EXPECT_THAT(peer.output(), HasSubstr("peer: unknown command \"nonsense\" (try help)"));
}

// At a terminal the line typed can be mended before it is sent, and the last
// one comes back with the up arrow (where the peer is built with libedit).
TEST(PeerTool, TakesEditedLinesAndRecallsThePreviousOne) {
    support::UdpEndpoint pd;
    ASSERT_TRUE(pd.ok());
    support::ChildProcess peer;
    ASSERT_TRUE(peer.start(support::programPath("TUMBLERIX_PF_PEER"),
                           {"--listen", "0", "--pd-port", std::to_string(pd.port())}));
    ASSERT_NE(listeningPort(peer), 0);
    if (!peer.waitFor("peer> ", 3s)) {
        GTEST_SKIP() << "this build of the peer reads plain lines";
    }
    // Ctrl-U and Ctrl-W that empty the line leave the peer at its prompt.
    ASSERT_TRUE(peer.write("bogus words\x15garbage\x17"));
    ASSERT_TRUE(peer.write("uknown\x7f\x7f\x7f\x7f\x7fnknown 9\r"));
    auto sent = pd.receive(5s);
    ASSERT_TRUE(sent) << peer.output();
    EXPECT_EQ(sent->data[4 + 8], 3);  // unknown operation
    EXPECT_EQ(sent->data[4 + 20], 9);
    ASSERT_TRUE(peer.write("\x1b[A\r"));
    auto again = pd.receive(5s);
    ASSERT_TRUE(again) << peer.output();
    EXPECT_EQ(Bytes(again->data.begin() + 4, again->data.end()),
              Bytes(sent->data.begin() + 4, sent->data.end()));
    ASSERT_TRUE(peer.write("quit\r"));
    EXPECT_EQ(peer.waitExit(10s), 3);  // nothing came back: no lock answered
}

// A --send that is no command stops the peer before it sends anything.
TEST(PeerTool, RefusesABadSendBeforeSendingAnything) {
    support::UdpEndpoint pd;
    ASSERT_TRUE(pd.ok());
    support::ChildProcess peer;
    ASSERT_TRUE(peer.start(support::programPath("TUMBLERIX_PF_PEER"),
                           {"--listen", "0", "--pd-port", std::to_string(pd.port()), "--send",
                            "request", "--send", "bogus", "--wait", "0.2"}));
    EXPECT_EQ(peer.waitExit(10s), 2);
    EXPECT_THAT(peer.output(), HasSubstr("tumblerix-pf-peer: --send \"bogus\": unknown command "
                                         "\"bogus\" (try help)"));
    EXPECT_FALSE(pd.receive(200ms));
}

// Every tool refuses a bad command line with exit status 2 and one line that
// names the option and what it accepts; --help lists the exit statuses.
TEST(ToolCommandLines, BadOptionsAreNamedWithWhatTheyAccept) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {"TUMBLERIX_PANEL", {"--help"}, 0, "Exit status: 0 done"},
        {"TUMBLERIX_PANEL",
         {"--gap", "1.5"},
         2,
         "tumblerix-panel: --gap \"1.5\" is not a whole number: give 0 to 60000 milliseconds"},
        {"TUMBLERIX_PANEL",
         {"--keys", "1234", "--wait", "-1"},
         2,
         "--wait -1 is out of range: give 0 to 3600 seconds"},
        {"TUMBLERIX_PANEL",
         {"--keys", "12x"},
         2,
         "--keys: 'x' is not a key of the keypad: give 0-9, L (lock), R (reset)"},
        {"TUMBLERIX_PANEL", {"--keys"}, 2, "--keys needs the keys to send"},
        {"TUMBLERIX_PANEL", {"--colour"}, 2, "unknown option \"--colour\" (try --help)"},
        {"TUMBLERIX_PF_PEER", {"-h"}, 0, "Exit status: 0 done"},
        {"TUMBLERIX_PF_PEER",
         {"--listen", "65536"},
         2,
         "--listen 65536 is out of range: give 0 to 65535 (a UDP port)"},
        {"TUMBLERIX_PF_PEER", {"--send", "big 400000"}, 2, "big 400000 is out of range"},
        {"TUMBLERIX_PF_PEER", {"--send", "raw 3"}, 2, "raw: an odd number of hex digits"},
        {"TUMBLERIX_PF_PEER", {"--lp"}, 2, "--lp needs a value: 0 to 4294967295"},
        {"TUMBLERIX_MONITOR", {"--help"}, 0, "Exit status: 0 done"},
        {"TUMBLERIX_MONITOR",
         {"--wait", "soon"},
         2,
         "tumblerix-monitor: --wait \"soon\" is not a number of seconds"},
        {"TUMBLERIX_MONITOR", {"--port", "1"}, 2, "unknown option \"--port\""},
        // One reading of command lines in the peer, the monitor and the panel.
        {"TUMBLERIX_PANEL", {"--version"}, 0, "tumblerix-panel " TUMBLERIX_VERSION "\r\n"},
        {"TUMBLERIX_PF_PEER", {"--vers"}, 0, "tumblerix-pf-peer " TUMBLERIX_VERSION "\r\n"},
        {"TUMBLERIX_MONITOR", {"--version"}, 0, "tumblerix-monitor " TUMBLERIX_VERSION "\r\n"},
        {"TUMBLERIX_PANEL", {"--keys=12x"}, 2, "--keys: 'x' is not a key of the keypad"},
        {"TUMBLERIX_PANEL", {"--ke", "12", "--wait=x"}, 2, "--wait \"x\" is not a number"},
        {"TUMBLERIX_PANEL", {"--run"}, 2, "tumblerix-panel: --run needs a command"},
        {"TUMBLERIX_PANEL", {"--r", "x"}, 2, "option \"--r\" is ambiguous: --run, --run-peer"},
        {"TUMBLERIX_PANEL", {"--", "--keys"}, 2, "unexpected argument \"--keys\""},
        {"TUMBLERIX_PF_PEER", {"--send"}, 2, "--send needs a command, for example --send request"},
        {"TUMBLERIX_PF_PEER", {"--send="}, 2, "--send needs a command, for example --send request"},
        {"TUMBLERIX_PF_PEER", {"--no"}, 2, "is ambiguous: --no-answer, --no-commands"},
        {"TUMBLERIX_PF_PEER", {"--announce=yes"}, 2, "--announce takes no value"},
        {"TUMBLERIX_PF_PEER", {"--wait=1", "stray"}, 2, "unexpected argument \"stray\""},
        {"TUMBLERIX_MONITOR", {"--lis=70000"}, 2, "--listen 70000 is out of range"},
        {"TUMBLERIX_MONITOR", {"--wait"}, 2, "--wait needs a value: 0 to 86400 seconds"},
        {"TUMBLERIX_MONITOR", {"-x"}, 2, "unknown option \"-x\" (try --help)"},
        {"TUMBLERIX_FLOOD", {"--help"}, 0, "Exit status: 0 every check held"},
        {"TUMBLERIX_FLOOD",
         {"--program", "x", "--max-seconds", "0"},
         2,
         "tumblerix-flood: --max-seconds 0 is out of range: give 1 to 86400 seconds"},
        {"TUMBLERIX_FLOOD", {"--version"}, 0, "tumblerix-flood " TUMBLERIX_VERSION "\r\n"},
        {"TUMBLERIX_FLOOD",
         {"--prog=x", "--max-s=0"},
         2,
         "tumblerix-flood: --max-seconds 0 is out of range: give 1 to 86400 seconds"},
        {"TUMBLERIX_FLOOD",
         {"--datagrams", "5"},
         2,
         "tumblerix-flood: --program needs the path of the pdTumblerix to flood"},
    };
    for (const Case& c : cases) {
        support::ChildProcess tool;
        ASSERT_TRUE(tool.start(support::programPath(c.program), c.args));
        EXPECT_EQ(tool.waitExit(10s), c.status) << c.program << " " << c.args[0];
        EXPECT_THAT(tool.output(), HasSubstr(c.says)) << c.program << " " << c.args[0];
    }
}

TEST(PeerTool, SendsWhatItIsToldFromTheCommandLine) {
    support::UdpEndpoint pd;
    ASSERT_TRUE(pd.ok());
    support::ChildProcess peer;
    ASSERT_TRUE(peer.start(support::programPath("TUMBLERIX_PF_PEER"),
                           {"--listen", "0",         "--pd-port", std::to_string(pd.port()),
                            "--lp",     "5",         "--send",    "request",
                            "--send",   "unknown 7", "--send",    "pull",
                            "--send",   "down",      "--send",    "raw 01 02 03",
                            "--send",   "big 70000", "--wait",    "0.2"}));
    auto got = pd.drain(2s);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].data[4 + 4], 5);   // logical platform 5
    EXPECT_EQ(got[0].data[4 + 8], 2);   // status request
    EXPECT_EQ(got[1].data[4 + 8], 3);   // unknown operation
    EXPECT_EQ(got[1].data[4 + 20], 7);  // its euid
    EXPECT_EQ(got[2].data[4 + 8], 4);   // versioned data pull
    EXPECT_EQ(got[2].data[4 + 20], 0xFF);
    EXPECT_EQ(got[3].data[4 + 20], 0);  // status down
    EXPECT_EQ(got[4].data, (Bytes{1, 2, 3}));
    EXPECT_EQ(got[5].data[0], 0x05);  // BEGIN from platform 5
    EXPECT_EQ(got[6].data[0], 0x25);  // END
    EXPECT_EQ(got[5].data.size() + got[6].data.size(), 8u + 20 + 70000);
    // Consecutive fragment counters across messages (the raw datagram has none).
    const size_t stamped[] = {0, 1, 2, 3, 5, 6};
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(got[stamped[k]].data[2], k);
    }
    EXPECT_EQ(peer.waitExit(10s), 3);  // nothing came back: no lock answered
}

TEST(PeerTool, AnnouncesItselfAtStartWhenAsked) {
    support::UdpEndpoint pd;
    ASSERT_TRUE(pd.ok());
    support::ChildProcess peer;
    ASSERT_TRUE(peer.start(
        support::programPath("TUMBLERIX_PF_PEER"),
        {"--listen", "0", "--pd-port", std::to_string(pd.port()), "--announce", "--wait", "0.2"}));
    auto d = pd.receive(5s);
    ASSERT_TRUE(d);
    EXPECT_EQ(Bytes(d->data.begin() + 4, d->data.end()), statusMessage(0, 1));
    EXPECT_EQ(peer.waitExit(10s), 3);
}

TEST(MonitorTool, PrintsEveryLineMarkedByKind) {
    support::ChildProcess monitor;
    ASSERT_TRUE(monitor.start(support::programPath("TUMBLERIX_MONITOR"), {"--listen", "0"}));
    uint16_t port = listeningPort(monitor);
    ASSERT_NE(port, 0);
    support::UdpEndpoint lock;
    lock.sendTo(port, std::string("$3_Tumblerix/Tumblerix_modMain_Inst:READY"));
    lock.sendTo(port, std::string("$4_pdTumblerix~Level1/12 5000:PD 0 is now up\n"));
    ASSERT_TRUE(monitor.waitFor("[container] 12.000005000 pdTumblerix Level1: PD 0 is now up", 5s));
    EXPECT_THAT(monitor.output(),
                HasSubstr("\n[state]     Tumblerix/Tumblerix_modMain_Inst:READY\r\n"));
}

// A prefix that starts a tool with its standard error marked: each line it
// writes there comes out as "stderr: LINE", its standard output as it is.
// `input`, when set, is piped to its standard input instead of the terminal.
std::vector<std::string> markingStderr(const std::string& input = "") {
    std::string script = "\"$@\" 3>&1 1>&2 2>&3 | sed -u 's/^/stderr: /'";
    if (!input.empty()) {
        script = "printf '" + input + "' | " + script;
    }
    return {"sh", "-c", script, "sh"};
}

// The lines of `output` ("\r\n" as a terminal gives them).
std::vector<std::string> linesOf(const std::string& output) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1) {
        size_t end = nl > start && output[nl - 1] == '\r' ? nl - 1 : nl;
        lines.push_back(output.substr(start, end - start));
    }
    return lines;
}

// Data goes to standard output, unmarked; banners and refusals to standard
// error, so "tool | head -n 2" gives two lines of data.
TEST(ToolOutput, DataOnStandardOutputAndNoticesOnStandardError) {
    support::ChildProcess monitor;
    ASSERT_TRUE(monitor.start(support::programPath("TUMBLERIX_MONITOR"), {"--listen", "0"},
                              markingStderr()));
    uint16_t port = listeningPort(monitor);
    ASSERT_NE(port, 0);
    support::UdpEndpoint lock;
    lock.sendTo(port, std::string("$3_Tumblerix/Tumblerix_modMain_Inst:READY"));
    ASSERT_TRUE(monitor.waitFor("READY\r\n", 5s));
    EXPECT_EQ(
        linesOf(monitor.output()),
        (std::vector<std::string>{"stderr: monitor: listening on 127.0.0.1:" + std::to_string(port),
                                  "[state]     Tumblerix/Tumblerix_modMain_Inst:READY"}));

    support::UdpEndpoint pd;
    ASSERT_TRUE(pd.ok());
    support::ChildProcess peer;
    ASSERT_TRUE(peer.start(support::programPath("TUMBLERIX_PF_PEER"),
                           {"--listen", "0", "--pd-port", std::to_string(pd.port())},
                           markingStderr("nonsense\\nlp 3\\nrequest\\n")));
    uint16_t peerPort = listeningPort(peer);
    ASSERT_NE(peerPort, 0);
    ASSERT_TRUE(pd.receive(5s));
    peer.waitExit(10s);  // the status is sed's: the peer's own is tested below
    auto lines = linesOf(peer.output());
    std::sort(lines.begin(), lines.end());  // the two streams interleave in any order
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "-> status request in 1 datagram | ELI v2 lp 3 seq 0 payload 0: "
                         "status request",
                         "stderr: peer: listening on 127.0.0.1:" + std::to_string(peerPort) +
                             ", sending to 127.0.0.1:" + std::to_string(pd.port()) +
                             " as logical platform 0",
                         "stderr: peer: sending as logical platform 3 from now on",
                         "stderr: peer: unknown command \"nonsense\" (try help)"}));
}

// A lock that answers `count` status requests on `pd`.
void answerRequests(support::UdpEndpoint& pd, uint16_t peerPort, int count) {
    for (int i = 0; i < count; ++i) {
        auto request = pd.receive(5s);
        ASSERT_TRUE(request);
        ASSERT_EQ(request->data.size(), 24u);
        pd.sendTo(peerPort, beginEnd(statusMessage(1, 1)));
    }
}

// The peer ends at the end of its input once the lock has answered, and
// says by its exit status whether one did.
TEST(PeerTool, EndsAtTheEndOfItsInputAndSaysWhetherALockAnswered) {
    struct Case {
        const char* input;  // piped to standard input; empty: the terminal
        std::vector<std::string> args;
        int answers;  // status requests the fake lock answers
        int status;
    } cases[] = {
        {"request\\n", {}, 1, 0},
        {"request\\nrequest\\n", {}, 2, 0},
        {"request\\n", {}, 0, 3},
        {"", {"--send", "request"}, 1, 0},
        {"", {"--send", "request", "--send", "pull"}, 0, 3},
        {"up\\n", {"--no-answer", "--wait", "1"}, 0, 3},
    };
    for (const Case& c : cases) {
        support::UdpEndpoint pd;
        ASSERT_TRUE(pd.ok());
        std::vector<std::string> args = {"--listen", "0", "--pd-port", std::to_string(pd.port())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<std::string> prefix;
        if (*c.input != '\0') {
            prefix = {"sh", "-c", std::string("printf '") + c.input + "' | \"$@\"", "sh"};
        }
        support::ChildProcess peer;
        ASSERT_TRUE(peer.start(support::programPath("TUMBLERIX_PF_PEER"), args, prefix));
        uint16_t port = listeningPort(peer);
        ASSERT_NE(port, 0);
        answerRequests(pd, port, c.answers);
        // Without an answer the peer waits 2 seconds for one (or until
        // --wait passes), then ends.
        EXPECT_EQ(peer.waitExit(20s), c.status) << c.input << " " << peer.output();
    }
}

// Python's json module, strict (no duplicate keys, no NaN, no control
// characters in strings, UTF-8 only), reads each line the tool prints and
// prints it again with sorted keys ("json: ...") or says why it is no JSON.
const char kStrictJson[] = R"(
import json, sys
def pairs(items):
    if len(items) != len({k for k, _ in items}):
        raise ValueError("a key twice")
    return dict(items)
def constant(name):
    raise ValueError(name + " is no JSON")
for raw in sys.stdin.buffer:
    try:
        o = json.loads(raw.decode("utf-8"), object_pairs_hook=pairs, parse_constant=constant)
        if not isinstance(o, dict):
            raise ValueError("not an object")
        print("json: " + json.dumps(o, sort_keys=True), flush=True)
    except ValueError as e:
        print("not json: %r: %s" % (raw, e), flush=True)
)";

// Starts `program` with its standard output read by the strict parser above.
bool startThroughStrictJson(support::ChildProcess& tool, const char* program,
                            const std::vector<std::string>& args) {
    return tool.start(
        support::programPath(program), args,
        {"sh", "-c", std::string("\"$@\" | ") + TUMBLERIX_PYTHON3 + " -c \"$0\"", kStrictJson});
}

std::vector<std::string> jsonLines(const std::string& output) {
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(output)) {
        if (line.compare(0, 5, "json:") == 0 || line.compare(0, 8, "not json") == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(ToolOutput, JsonIsOneStrictObjectALineWithEveryField) {
    if (std::string(TUMBLERIX_PYTHON3).empty()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    support::ChildProcess monitor;
    ASSERT_TRUE(startThroughStrictJson(monitor, "TUMBLERIX_MONITOR", {"--listen", "0", "--json"}));
    uint16_t port = listeningPort(monitor);
    ASSERT_NE(port, 0);
    support::UdpEndpoint lock;
    // What a hostile sender may put in a line: quotes, backslashes, control
    // characters, a NUL, bytes that are not UTF-8, a terminal's CSI.
    lock.sendTo(port, std::string("$4_pdTumblerix~Level1/12 5000:q\" b\\ t\t e\x1b[2J\n"));
    const char withNul[] = "$5_pdTumblerix~INFO/-1 2:\xff caf\xc3\xa9 \0!\n";
    lock.sendTo(port, std::string(withNul, sizeof withNul - 1));
    lock.sendTo(port, std::string("$3_Tumblerix/Tumblerix_modMain_Inst:RUNNING"));
    lock.sendTo(port, std::string("\x9b\xc2\x9b"));
    // The last line whole, its end included: the lines before it came first.
    ASSERT_TRUE(monitor.waitFor(R"("kind": "other", "text": "\ufffd\u009b"})"
                                "\r\n",
                                5s))
        << monitor.output();
    EXPECT_EQ(
        jsonLines(monitor.output()),
        (std::vector<std::string>{
            R"(json: {"kind": "container", "level": "Level1", "nanoseconds": 5000, "newline": )"
            R"(true, "seconds": 12, "tag": "pdTumblerix", "text": "q\" b\\ t\t e\u001b[2J"})",
            R"(json: {"kind": "module", "level": "INFO", "nanoseconds": 2, "newline": true, )"
            R"("pd": "pdTumblerix", "seconds": -1, "text": "\ufffd caf\u00e9 \u0000!"})",
            R"(json: {"instance": "Tumblerix/Tumblerix_modMain_Inst", "kind": "state", )"
            R"("state": "RUNNING"})",
            R"(json: {"kind": "other", "text": "\ufffd\u009b"})"}));

    support::UdpEndpoint pd;
    ASSERT_TRUE(pd.ok());
    support::ChildProcess peer;
    ASSERT_TRUE(startThroughStrictJson(
        peer, "TUMBLERIX_PF_PEER",
        {"--listen", "0", "--pd-port", std::to_string(pd.port()), "--json", "--send", "request"}));
    uint16_t peerPort = listeningPort(peer);
    ASSERT_NE(peerPort, 0);
    answerRequests(pd, peerPort, 1);
    EXPECT_EQ(peer.waitExit(10s), 0);
    auto lines = jsonLines(peer.output());
    ASSERT_EQ(lines.size(), 3u) << peer.output();
    EXPECT_EQ(lines[0],
              R"(json: {"datagrams": 1, "direction": "out", "message": {"bytes": 20, "domain": 2, )"
              R"("id": 2, "lp": 0, "mark": 60426, "payloadSize": 0, "sequence": 0, "text": )"
              R"("ELI v2 lp 0 seq 0 payload 0: status request", "version": 2}, )"
              R"("what": "status request"})");
    EXPECT_EQ(lines[1],
              R"(json: {"bytes": 32, "chid": 1, "counter": 0, "direction": "in", "message": )"
              R"({"bytes": 28, "deploymentId": 196708019, "domain": 2, "id": 1, "lp": 1, )"
              R"("mark": 60426, "payloadSize": 8, "sequence": 0, "status": 1, "text": "ELI v2 )"
              R"(lp 1 seq 0 payload 8: platform status: status 1 (up), deploymentID )"
              R"(0x0BB986B3", "version": 2}, "part": "BEGIN-END", "plid": 1})");
    EXPECT_THAT(lines[2], HasSubstr(R"("what": "answer: PD 1 is up, our status")"));
}

}  // namespace
