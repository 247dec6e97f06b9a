// The peer and the monitoring endpoint as programs: on ports the system
// chooses, so these tests never meet the lock's fixed ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "child_process.h"
#include "udp_endpoint.h"

using namespace std::chrono_literals;
using test::Bytes;
using testing::HasSubstr;

namespace {

// The port a tool reports in its "listening on 127.0.0.1:PORT" line.
uint16_t listeningPort(test::ChildProcess& tool) {
    // Port 0 on the command line lets the system choose, so the tool's own output is the one place
    // to learn the port. On failure the result is 0, which callers must check before sending.
    if (!tool.waitFor("listening on 127.0.0.1:", 10s) || !tool.waitFor("\n", 10s)) {
        ADD_FAILURE() << "tool said: " << tool.output();
        return 0;
    }
    const std::string mark = "listening on 127.0.0.1:";
    // strtoul starts right behind the mark and stops at the first character that is not a digit,
    // so the rest of the output does no harm.
    return static_cast<uint16_t>(
        std::strtoul(tool.output().c_str() + tool.output().find(mark) + mark.size(), nullptr, 10));
}

// Puts the four-byte datagram header in front of a message. Bytes 2 and 3 stay zero from the
// vector's initialization; byte 2 is the fragment counter, which the peer's log shows as "counter
// 0".
Bytes beginEnd(const Bytes& message) {
    Bytes d(4 + message.size());
    d[0] = 0x31;  // BEGIN-END from platform 1
    d[1] = 0x01;
    std::copy(message.begin(), message.end(), d.begin() + 4);
    return d;
}

// A status message of 28 bytes: a 20-byte header with the logical platform at offset 4 and the
// operation, 1, at offset 8, then the status and the deployment ID. The ID is little-endian, so B3
// 86 B9 0B is printed as 0x0BB986B3.
Bytes statusMessage(uint8_t lp, uint8_t status) {
    return {0x0A, 0xEC, 0x02, 0x02, lp,   0x00, 0x00,   0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00,
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, status, 0x00, 0x00, 0x00, 0xB3, 0x86, 0xB9, 0x0B};
}

TEST(PeerTool, AnswersAsAPeerPdWould) {
    // This endpoint stands in for the lock. It must exist before the peer starts, because its port
    // goes into the peer's command line.
    test::UdpEndpoint pd;
    ASSERT_TRUE(pd.ok());
    test::ChildProcess peer;
    ASSERT_TRUE(peer.start(test::programPath("TUMBLERIX_PF_PEER"),
                           {"--listen", "0", "--pd-port", std::to_string(pd.port())}));
    uint16_t port = listeningPort(peer);
    ASSERT_NE(port, 0);

    // The lock announces itself down, then up: one answer, for the up.
    pd.sendTo(port, beginEnd(statusMessage(1, 0)));
    pd.sendTo(port, beginEnd(statusMessage(1, 1)));
    auto answer = pd.receive(5s);
    ASSERT_TRUE(answer);
    Bytes expected = statusMessage(0, 1);
    // 4 header bytes and 28 of message. The size is asserted first, since the next lines index
    // into the data.
    ASSERT_EQ(answer->data.size(), 32u);
    // Only the message is compared, because the header holds a counter that changes with each
    // datagram. The peer speaks as logical platform 0 unless told otherwise.
    EXPECT_EQ(Bytes(answer->data.begin() + 4, answer->data.end()), expected);
    // The mask keeps the two bits that mark a complete message in one datagram and ignores the
    // sender's platform number in the low bits.
    EXPECT_EQ(answer->data[0] & 0x30, 0x30);
    // Hearing it again is no news.
    pd.sendTo(port, beginEnd(statusMessage(1, 1)));
    // A repeated "up" must stay unanswered; if each side answered every announcement, two peers
    // could go on forever.
    EXPECT_FALSE(pd.receive(500ms));
    ASSERT_TRUE(peer.waitFor("status 1 (up), deploymentID 0x0BB986B3", 5s));
    EXPECT_THAT(peer.output(), HasSubstr("<- 32 bytes BEGIN-END plid 1 chid 1 counter 0"));

    // A status request is answered; commands typed at the prompt are sent.
    pd.sendTo(port, beginEnd({0x0A, 0xEC, 2, 2, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    answer = pd.receive(5s);
    ASSERT_TRUE(answer);
    // The request is operation 2 with no payload, and its answer is the same "up" status that the
    // first announcement got.
    EXPECT_EQ(Bytes(answer->data.begin() + 4, answer->data.end()), expected);
    ASSERT_TRUE(peer.write("down\n"));
    answer = pd.receive(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(Bytes(answer->data.begin() + 4, answer->data.end()), statusMessage(0, 0));
    // Both lines go in one write: the unknown command is reported and the peer reads on, so quit
    // still ends it with status 0.
    ASSERT_TRUE(peer.write("nonsense\nquit\n"));
    EXPECT_EQ(peer.waitExit(10s), 0);
    EXPECT_THAT(peer.output(), HasSubstr("peer: unknown command \"nonsense\" (try help)"));
}

// At a terminal the line typed can be mended before it is sent, and the last
// one comes back with the up arrow (where the peer is built with libedit).
TEST(PeerTool, TakesEditedLinesAndRecallsThePreviousOne) {
    test::UdpEndpoint pd;
    ASSERT_TRUE(pd.ok());
    test::ChildProcess peer;
    ASSERT_TRUE(peer.start(test::programPath("TUMBLERIX_PF_PEER"),
                           {"--listen", "0", "--pd-port", std::to_string(pd.port())}));
    ASSERT_NE(listeningPort(peer), 0);
    // The prompt appears only where line editing is built in, so its absence for three seconds
    // skips the test and does not fail it.
    if (!peer.waitFor("peer> ", 3s)) {
        GTEST_SKIP() << "this build of the peer reads plain lines";
    }
    // Five deletes cut "uknown" back to "u", and typing "nknown 9" then makes it "unknown 9". The
    // line ends with a carriage return, as the Enter key sends it.
    ASSERT_TRUE(peer.write("uknown\x7f\x7f\x7f\x7f\x7fnknown 9\r"));
    auto sent = pd.receive(5s);
    ASSERT_TRUE(sent) << peer.output();
    // Offsets are written as 4 for the datagram header plus the place in the message: the
    // operation at 8, the first payload byte at 20.
    EXPECT_EQ(sent->data[4 + 8], 3);  // unknown operation
    EXPECT_EQ(sent->data[4 + 20], 9);
    // Escape, [ and A are what a terminal sends for the up arrow; the carriage return then submits
    // the recalled line unchanged.
    ASSERT_TRUE(peer.write("\x1b[A\r"));
    auto again = pd.receive(5s);
    ASSERT_TRUE(again) << peer.output();
    EXPECT_EQ(Bytes(again->data.begin() + 4, again->data.end()),
              Bytes(sent->data.begin() + 4, sent->data.end()));
    ASSERT_TRUE(peer.write("quit\r"));
    EXPECT_EQ(peer.waitExit(10s), 0);
}

// A --send that is no command stops the peer before it sends anything.
TEST(PeerTool, RefusesABadSendBeforeSendingAnything) {
    test::UdpEndpoint pd;
    ASSERT_TRUE(pd.ok());
    test::ChildProcess peer;
    ASSERT_TRUE(peer.start(test::programPath("TUMBLERIX_PF_PEER"),
                           {"--listen", "0", "--pd-port", std::to_string(pd.port()), "--send",
                            "request", "--send", "bogus", "--wait", "0.2"}));
    // "request" is valid and comes first, yet it must not go out either: every --send is read
    // before the first is carried out.
    EXPECT_EQ(peer.waitExit(10s), 2);
    EXPECT_THAT(peer.output(), HasSubstr("tumblerix-pf-peer: --send \"bogus\": unknown command "
                                         "\"bogus\" (try help)"));
    // The peer has already exited, so a datagram it had sent over loopback would be waiting here;
    // a short wait is enough.
    EXPECT_FALSE(pd.receive(200ms));
}

// Every tool refuses a bad command line with exit status 2 and one line that
// names the option and what it accepts; --help lists the exit statuses.
TEST(ToolCommandLines, BadOptionsAreNamedWithWhatTheyAccept) {
    // Each row is one run of a tool. Options may be shortened while they stay unique, so "--ke" is
    // taken as --keys, but "--r" fits both --run and --run-peer and is refused.
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int status;
        // A part of the output is enough for a match, so a row quotes only the words that matter
        // to it.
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
    };
    for (const Case& c : cases) {
        test::ChildProcess tool;
        ASSERT_TRUE(tool.start(test::programPath(c.program), c.args));
        // The failure text uses the first argument to name the row, so a row needs at least one.
        EXPECT_EQ(tool.waitExit(10s), c.status) << c.program << " " << c.args[0];
        EXPECT_THAT(tool.output(), HasSubstr(c.says)) << c.program << " " << c.args[0];
    }
}

TEST(PeerTool, SendsWhatItIsToldFromTheCommandLine) {
    test::UdpEndpoint pd;
    ASSERT_TRUE(pd.ok());
    test::ChildProcess peer;
    ASSERT_TRUE(peer.start(test::programPath("TUMBLERIX_PF_PEER"),
                           {"--listen", "0",         "--pd-port", std::to_string(pd.port()),
                            "--lp",     "5",         "--send",    "request",
                            "--send",   "unknown 7", "--send",    "pull",
                            "--send",   "down",      "--send",    "raw 01 02 03",
                            "--send",   "big 70000", "--wait",    "0.2"}));
    auto got = pd.drain(2s);
    // Six commands give seven datagrams, because the 70000 bytes of padding exceed the 65507 that
    // one UDP datagram can carry and are split in two.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].data[4 + 4], 5);   // logical platform 5
    EXPECT_EQ(got[0].data[4 + 8], 2);   // status request
    EXPECT_EQ(got[1].data[4 + 8], 3);   // unknown operation
    EXPECT_EQ(got[1].data[4 + 20], 7);  // its euid
    EXPECT_EQ(got[2].data[4 + 8], 4);   // versioned data pull
    // A pull without a number asks for EUID 0xFFFFFFFF, so its lowest byte is 0xFF.
    EXPECT_EQ(got[2].data[4 + 20], 0xFF);
    EXPECT_EQ(got[3].data[4 + 20], 0);  // status down
    EXPECT_EQ(got[4].data, (Bytes{1, 2, 3}));
    EXPECT_EQ(got[5].data[0], 0x05);  // BEGIN from platform 5
    EXPECT_EQ(got[6].data[0], 0x25);  // END
    // Two datagram headers of 4 bytes, one 20-byte message header and the padding make 70028: the
    // message header is not repeated in the second fragment.
    EXPECT_EQ(got[5].data.size() + got[6].data.size(), 8u + 20 + 70000);
    // Consecutive fragment counters across messages (the raw datagram has none).
    const size_t stamped[] = {0, 1, 2, 3, 5, 6};
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(got[stamped[k]].data[2], k);
    }
    EXPECT_EQ(peer.waitExit(10s), 0);
}

TEST(PeerTool, AnnouncesItselfAtStartWhenAsked) {
    test::UdpEndpoint pd;
    ASSERT_TRUE(pd.ok());
    test::ChildProcess peer;
    ASSERT_TRUE(peer.start(
        test::programPath("TUMBLERIX_PF_PEER"),
        {"--listen", "0", "--pd-port", std::to_string(pd.port()), "--announce", "--wait", "0.2"}));
    // Nothing was sent to the peer, so this datagram can only come from --announce.
    auto d = pd.receive(5s);
    ASSERT_TRUE(d);
    EXPECT_EQ(Bytes(d->data.begin() + 4, d->data.end()), statusMessage(0, 1));
    EXPECT_EQ(peer.waitExit(10s), 0);
}

TEST(MonitorTool, PrintsEveryLineMarkedByKind) {
    test::ChildProcess monitor;
    ASSERT_TRUE(monitor.start(test::programPath("TUMBLERIX_MONITOR"), {"--listen", "0"}));
    uint16_t port = listeningPort(monitor);
    ASSERT_NE(port, 0);
    test::UdpEndpoint lock;
    lock.sendTo(port, std::string("$3_Tumblerix/Tumblerix_modMain_Inst:READY"));
    // "12 5000" is seconds and nanoseconds, printed as 12.000005000 with the fraction padded to
    // nine digits. This line ends in a newline and the one before does not; the monitor ends its
    // own lines either way.
    lock.sendTo(port, std::string("$4_pdTumblerix~Level1/12 5000:PD 0 is now up\n"));
    // Waiting for the second message means the first, sent earlier from the same socket, should be
    // in the output when it is checked.
    ASSERT_TRUE(monitor.waitFor("[container] 12.000005000 pdTumblerix Level1: PD 0 is now up", 5s));
    EXPECT_THAT(monitor.output(),
                HasSubstr("[state]     Tumblerix/Tumblerix_modMain_Inst:READY\r\n"));
}

}  // namespace
