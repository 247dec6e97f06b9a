// The Wireshark dissectors (tools/wireshark/tumblerix.lua) on captures of the
// real pdTumblerix: each case plays a session against the lock while
// tools/wireshark/capture-session captures loopback (dissector_fixture.h),
// then reads the capture back with tshark and the plugin (some after
// rewriting it with pcap_tool.py) and checks the decoded fields frame by
// frame. Where tshark or another program they run is not installed, every
// test is skipped (GTEST_SKIP) and the run exits with status 77, ctest's
// skip code.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "dissector_fixture.h"
#include "ecoaLogLimit.h"
#include "flood_traffic.h"
#include "pd_test_peer.h"
#include "eli_codec.h"
#include "wire_facts.h"

namespace {

using namespace dissector;

TEST_F(Dissector, DecodesTheStartUpAndTheAnswers) {
    const Session s = playSession();
    ReadBack r = finish();
    expectCleanlyDissected(r);
    if (HasFatalFailure()) {
        return;
    }
    // The start-up messages byte for byte, and every field of them.
    const auto fromLock = to(r, support::kPeerPort);
    ASSERT_GE(fromLock.size(), 5u);
    for (uint8_t i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(hex(s.startup[i]),
                  hex(pdtest::concat({0x31, 0x01, i, 0x00}, pdtest::pdStatusMessage(i))));
        expectFrame(
            fromLock[i],
            {{"udp.payload", hex(s.startup[i])},
             {"eli.reserved", "0x00"},
             {"eli.platform", "1"},
             {"eli.part", "3"},
             {"eli.channel", "1"},
             {"eli.counter", n},
             {"eli.mark", "0x0aec"},
             {"eli.version", "2"},
             {"eli.domain", "2"},
             {"eli.lp", "1"},
             {"eli.id", "1"},
             {"eli.payload_size", "8"},
             {"eli.seq", "0"},
             {"eli.status", n},
             {"eli.deployment", "0x0bb986b3"},
             {"eli.fragment", ""},
             {"_ws.expert.message", ""},
             {"_ws.col.Info", "platform status: status " + n + (i == 0 ? " (down)" : " (up)") +
                                  ", deploymentID 0x0BB986B3 | BEGIN-END plid 1 chid 1 counter " +
                                  n + ", 32 bytes | ELI v2 lp 1 seq 0 payload 8"}},
            "start-up status " + n);
    }
    // What the peer sent, then the lock's three answers: to PD 0 coming up,
    // to the status request, to the request of three datagrams.
    const auto toLock = to(r, support::kPdPort);
    ASSERT_GE(toLock.size(), 2u);
    expectFrame(toLock[0],
                {{"eli.lp", "0"}, {"eli.id", "1"}, {"eli.status", "1"}, {"_ws.expert.message", ""}},
                "the peer up");
    expectFrame(toLock[1],
                {{"eli.id", "2"},
                 {"eli.payload_size", "0"},
                 {"_ws.col.Info",
                  "status request | BEGIN-END plid 0 chid 1 counter 0, 24 bytes | ELI v2 lp 0 seq "
                  "0 payload 0"}},
                "status request");
    for (int i = 2; i < 5; ++i) {
        expectFrame(fromLock[i],
                    {{"eli.part", "3"},
                     {"eli.id", "1"},
                     {"eli.status", "1"},
                     {"eli.counter", std::to_string(i)}},
                    "answer " + std::to_string(i - 1));
    }
}

// A message of three datagrams shown once, on its END, with the fragment
// items Wireshark's own reassembly shows; a message ended unfinished links
// its BEGIN to the frame that ended it.
TEST_F(Dissector, JoinsAMessageAsWiresharkJoinsFragments) {
    const Session s = playSession();
    ReadBack r = finish();
    expectCleanlyDissected(r);
    if (HasFatalFailure()) {
        return;
    }
    const auto toLock = to(r, support::kPdPort);
    auto big = std::find_if(toLock.begin(), toLock.end(),
                            [](const Frame& f) { return f.at("eli.counter") == "40"; });
    ASSERT_LE(big + 3, toLock.end());
    const std::string b = big[0].at("frame.number"), m = big[1].at("frame.number"),
                      e = big[2].at("frame.number");
    const Frame headerOnly = {{"eli.mark", ""},          {"eli.id", ""},
                              {"eli.payload_size", ""},  {"eli.fragment", ""},
                              {"eli.reassembled_in", e}, {"_ws.expert.message", ""}};
    expectFrame(big[0], headerOnly, "BEGIN");
    expectFrame(big[0],
                {{"eli.part", "0"},
                 {"eli.platform", "0"},
                 {"eli.channel", "1"},
                 {"_ws.col.Info",
                  "BEGIN plid 0 chid 1 counter 40, 65507 bytes, assembling 65503 "
                  "of 131106 bytes [Reassembled in #" +
                      e + "]"}},
                "BEGIN");
    expectFrame(big[1], headerOnly, "MIDDLE");
    expectFrame(big[1],
                {{"eli.part", "1"},
                 {"eli.counter", "41"},
                 {"_ws.col.Info",
                  "MIDDLE plid 0 chid 1 counter 41, 65507 bytes, assembling "
                  "131006 of 131106 bytes [Reassembled in #" +
                      e + "]"}},
                "MIDDLE");
    expectFrame(big[2],
                {{"eli.part", "2"},
                 {"eli.counter", "42"},
                 {"eli.fragment", join({b, m, e})},
                 {"eli.fragment.count", "3"},
                 {"eli.reassembled.length", "131106"},
                 {"eli.reassembled_in", ""},
                 {"eli.id", "2"},
                 {"eli.payload_size", std::to_string(s.big.size() - 20)},
                 {"_ws.expert.message", ""},
                 {"_ws.col.Info",
                  "status request | END plid 0 chid 1 counter 42, 104 bytes, reassembled 131106 "
                  "bytes from 3 datagrams | ELI v2 lp 0 seq 0 payload 131086"}},
                "END");
    EXPECT_EQ(std::count_if(r.frames.begin(), r.frames.end(),
                            [](const Frame& f) { return f.at("eli.payload_size") == "131086"; }),
              1)
        << "the message of three datagrams is shown once";

    // The refused END: a warning of reassembly, the lock's words first in
    // the Info column.
    auto refused = std::find_if(toLock.begin(), toLock.end(),
                                [](const Frame& f) { return f.at("eli.channel") == "21"; });
    ASSERT_NE(refused, toLock.end());
    expectFrame(*refused,
                {{"eli.refused", "reassemble ERROR - END received before BEGIN"},
                 {"_ws.expert.severity", kWarning},
                 {"_ws.expert.group", kReassemble},
                 {"_ws.col.Info",
                  "refused: END received before BEGIN | END plid 2 chid 21 "
                  "counter 0, 9 bytes"}},
                "END before BEGIN");
    // Reserved bits are shown, and the message is read as the lock reads it.
    auto reserved = std::find_if(toLock.begin(), toLock.end(),
                                 [](const Frame& f) { return f.at("eli.reserved") == "0x03"; });
    ASSERT_NE(reserved, toLock.end());
    expectFrame(*reserved,
                {{"eli.part", "3"},
                 {"eli.platform", "0"},
                 {"eli.id", "2"},
                 {"_ws.expert.message",
                  "Reserved bits of the fragment header set (the lock ignores them)"}},
                "reserved bits");
    // The BEGIN-END that ends the BEGIN before it is handled: no refusal,
    // a warning on the message it dropped.
    auto ended = std::find_if(toLock.begin(), toLock.end(),
                              [](const Frame& f) { return f.at("eli.channel") == "23"; });
    ASSERT_LE(ended + 2, toLock.end());
    expectFrame(ended[0],
                {{"eli.fragment.error", ended[1].at("frame.number")}, {"eli.reassembled_in", ""}},
                "the BEGIN dropped");
    expectFrame(ended[1],
                {{"eli.refused", ""},
                 {"eli.euid", "0x00000007"},
                 {"_ws.expert.message",
                  "reassemble ERROR - received a 2nd message from same sender without completing "
                  "1st!"},
                 {"_ws.expert.severity", kWarning},
                 {"_ws.expert.group", kReassemble}},
                "the BEGIN-END after it");

    // Reassembly off: every datagram by itself, the BEGIN with the header it
    // starts with, nothing joined and no state of reassembly judged.
    ReadBack alone = readBack(file, {"-o", "eli.reassemble:FALSE"});
    ASSERT_EQ(alone.frames.size(), r.frames.size()) << alone.errors;
    for (const auto& f : alone.frames) {
        EXPECT_EQ(f.at("eli.fragment"), "") << f.at("frame.number");
        EXPECT_EQ(f.at("eli.reassembled_in"), "") << f.at("frame.number");
        for (const auto& message : split(f.at("_ws.expert.message"))) {
            EXPECT_TRUE(message.rfind("reassemble ERROR", 0) != 0 ||
                        message ==
                            "reassemble ERROR - datagram shorter than the 4-byte fragment "
                            "header")
                << f.at("frame.number") << ": " << message;
        }
    }
    const size_t begin = static_cast<size_t>(std::stoul(b)) - 1;
    ASSERT_LT(begin + 2, alone.frames.size());
    expectFrame(alone.frames[begin],
                {{"eli.id", "2"},
                 {"eli.payload_size", "131086"},
                 {"_ws.col.Info",
                  "first fragment of status request | BEGIN plid 0 chid 1 counter "
                  "40, 65507 bytes | ELI v2 lp 0 seq 0 payload 131086"}},
                "BEGIN by itself");
    expectFrame(alone.frames[begin + 2], {{"eli.id", ""}, {"eli.content", hex(Bytes(100, 0x11))}},
                "END by itself");
}

TEST_F(Dissector, FlagsEveryRefusalInTheLocksWords) {
    // Every refusal of the lock's reassembly, each case on a slot of its own
    // (platform 2, channel 10 onward): the datagrams, and the lines the lock
    // logs for the last of them.
    const Bytes& full = kTwoDatagramBegin;
    struct Refusal {
        const char* what;
        std::vector<Bytes> contents;  // content of each datagram behind its header
        std::vector<uint8_t> parts;
        std::vector<std::string> lines;
        bool malformed;      // an error in the datagram itself, not one of sequence
        bool drops = false;  // the last datagram ends the message its first began
    };
    const std::vector<Refusal> refusals = {
        {"BEGIN-END shorter than an ELI header",
         {Bytes(10, 0)},
         {0x30},
         {"reassemble ERROR - BEGIN-END message shorter than the 20-byte ELI header"},
         true},
        {"BEGIN-END without mark",
         {announcing(28, 8, 0xEC, 0x0A)},
         {0x30},
         {"reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)"},
         true},
        {"BEGIN-END announcing 65503 bytes",
         {announcing(20, kSlice)},
         {0x30},
         {"reassemble ERROR -  received a BEGIN-END message with payload size > 65503"},
         true},
        {"BEGIN-END of another size than announced",
         {announcing(27, 8)},
         {0x30},
         {"reassemble ERROR -  message size received is not the same as ELI Header payload "
          "size"},
         true},
        {"BEGIN without mark",
         {announcing(kSlice, 2 * kSlice, 0xEC, 0x0A)},
         {0x00},
         {"reassemble ERROR - incorrect message format (no ECOA mark in ELI header)"},
         true},
        {"BEGIN not of full size",
         {announcing(100, 2 * kSlice)},
         {0x00},
         {"reassemble ERROR - received a BEGIN message not of full size (65503)"},
         false},
        {"BEGIN announcing more than 327515 bytes",
         {announcing(kSlice, 5 * kSlice - 19)},
         {0x00},
         {"reassemble ERROR - BEGIN message announces more than 327515 bytes"},
         true},
        {"BEGIN announcing less than it carries",
         {announcing(kSlice, 100)},
         {0x00},
         {"reassemble ERROR - BEGIN message announces fewer bytes than it carries"},
         true},
        {"MIDDLE before BEGIN",
         {Bytes(kSlice, 0)},
         {0x10},
         {"reassemble ERROR - MIDDLE received before BEGIN"},
         false},
        {"MIDDLE not of full size",
         {full, Bytes(10, 0)},
         {0x00, 0x10},
         {"reassemble ERROR - received a MIDDLE message not of full size (65503)"},
         false},
        {"MIDDLE past the announced size",
         {full, Bytes(kSlice, 0)},
         {0x00, 0x10},
         {"reassemble ERROR - MIDDLE message goes past the announced size"},
         false,
         true},
        {"END before BEGIN",
         {Bytes(5, 0)},
         {0x20},
         {"reassemble ERROR - END received before BEGIN"},
         false},
        {"END one byte short",
         {full, Bytes(99, 0)},
         {0x00, 0x20},
         {"reassemble ERROR - Total assembled size does not match expected payload size"},
         false,
         true},
        {"second BEGIN without mark",
         {full, announcing(kSlice, 2 * kSlice, 0x00, 0x00)},
         {0x00, 0x00},
         {"reassemble ERROR - received a 2nd message from same sender without completing 1st!",
          "reassemble ERROR - incorrect message format (no ECOA mark in ELI header)"},
         true,
         true},
    };
    for (size_t i = 0; i < refusals.size(); ++i) {
        const auto& r = refusals[i];
        for (size_t k = 0; k < r.contents.size(); ++k) {
            send(datagram(static_cast<uint8_t>(r.parts[k] | 2), static_cast<uint8_t>(10 + i),
                          r.contents[k], static_cast<uint16_t>(k)));
        }
        awaitLine(r.lines.back());
    }
    send({0x31, 0x01});  // shorter than a fragment header
    awaitLine("reassemble ERROR - datagram shorter than the 4-byte fragment header");
    ReadBack r = finish();
    expectCleanlyDissected(r);
    if (HasFatalFailure()) {
        return;
    }

    // Each refused datagram flagged with the lock's own words, in the order
    // the lock logged them, with its own expert field.
    const auto toLock = to(r, support::kPdPort);
    size_t at = 0;
    while (at < toLock.size() && toLock[at].at("eli.platform") != "2") {
        ++at;
    }
    for (size_t i = 0; i < refusals.size(); ++i) {
        const auto& row = refusals[i];
        at += row.contents.size();
        ASSERT_LE(at, toLock.size());
        const Frame& last = toLock[at - 1];
        expectFrame(last,
                    {{"eli.platform", "2"},
                     {"eli.channel", std::to_string(10 + i)},
                     {"_ws.expert.message", join(row.lines)},
                     {"eli.refused", row.lines.back()}},
                    row.what);
        EXPECT_EQ(split(last.at("_ws.expert.severity")).back(), row.malformed ? kError : kWarning)
            << row.what;
        EXPECT_EQ(split(last.at("_ws.expert.group")).back(),
                  row.malformed ? kMalformed : kReassemble)
            << row.what;
        EXPECT_EQ(last.at("_ws.col.Info").rfind("refused: ", 0), 0u) << row.what;
        if (row.contents.size() == 2) {
            expectFrame(toLock[at - 2],
                        {{"eli.fragment.error", row.drops ? last.at("frame.number") : ""}},
                        std::string(row.what) + ", its BEGIN");
        }
    }
    ASSERT_LT(at, toLock.size());
    expectFrame(
        toLock[at],
        {{"eli.part", ""},
         {"eli.refused", "reassemble ERROR - datagram shorter than the 4-byte fragment header"},
         {"_ws.expert.severity", kError},
         {"_ws.col.Info", "refused: datagram shorter than the 4-byte fragment header | 2 bytes"}},
        "runt");
    expectFlaggedAsLogged(r);
}

// One BEGIN more than the lock assembles at once, then messages too large
// for its budget of bytes: each drop flagged where the lock logged it, and
// the END of a dropped message refused as the lock refused it.
TEST_F(Dissector, FollowsTheLocksBudget) {
    overrunTheBudget();
    // 13 BEGINs of the largest message: twelve fit the 4 MiB, the 13th
    // drops the first.
    for (uint8_t chid = 0; chid <= 12; ++chid) {
        sendPaced(datagram(0x04, chid, announcing(kSlice, 5 * kSlice - 20)));
    }
    awaitHandled();
    ReadBack r = finish();
    expectCleanlyDissected(r);
    expectFlaggedAsLogged(r);
    if (HasFatalFailure()) {
        return;
    }
    std::map<std::pair<std::string, std::string>, std::vector<Frame>> slot;  // plid, chid
    for (const auto& f : to(r, support::kPdPort)) {
        slot[{f.at("eli.platform"), f.at("eli.channel")}].push_back(f);
    }
    const std::string dropped =
        "reassemble ERROR - dropped the oldest message under assembly to make room";
    for (const std::string plid : {"3", "4"}) {
        SCOPED_TRACE("platform " + plid);
        const auto& first = slot[{plid, "0"}];
        const auto& last = slot[{plid, plid == "3" ? "32" : "12"}];
        ASSERT_FALSE(first.empty() || last.empty());
        expectFrame(last[0],
                    {{"_ws.expert.message", dropped},
                     {"_ws.expert.severity", kWarning},
                     {"eli.refused", ""}},
                    "the BEGIN that makes room");
        expectFrame(first[0], {{"eli.fragment.error", last[0].at("frame.number")}},
                    "the oldest BEGIN");
        for (const auto& [key, frames] : slot) {
            if (key.first == plid && key.second != "0") {
                EXPECT_EQ(frames[0].at("_ws.expert.message").find(dropped) == 0, &frames == &last)
                    << "channel " << key.second;
            }
        }
    }
    const auto& refusedEnd = slot[{"3", "0"}];
    ASSERT_EQ(refusedEnd.size(), 2u);
    expectFrame(refusedEnd[1], {{"eli.refused", "reassemble ERROR - END received before BEGIN"}},
                "the END of the dropped message");
    for (int chid = 1; chid <= 32; ++chid) {
        const auto& frames = slot[{"3", std::to_string(chid)}];
        ASSERT_EQ(frames.size(), 2u) << chid;
        expectFrame(frames[1], {{"eli.fragment.count", "2"}, {"eli.reassembled.length", "65603"}},
                    "channel " + std::to_string(chid));
    }
}

TEST_F(Dissector, ReadsThePanel) {
    const Session s = playSession();
    ReadBack r = finish();
    expectCleanlyDissected(r);
    if (HasFatalFailure()) {
        return;
    }
    // The panel's keys, and the display texts exactly as the panel got them.
    const auto keyFrames = to(r, support::kKeyPort);
    ASSERT_EQ(keyFrames.size(), s.keys.size());
    const std::map<char, std::string> meaning = {{'x', "ignored"}, {'R', "reset"}, {'l', "lock"}};
    for (size_t i = 0; i < s.keys.size(); ++i) {
        const char k = s.keys[i];
        const std::string means = meaning.count(k) ? meaning.at(k) : "digit";
        expectFrame(keyFrames[i],
                    {{"lockpanel.key", std::string(1, k)},
                     {"lockpanel.meaning", means},
                     {"frame.protocols", "eth:ethertype:ip:udp:lockpanel"},
                     {"_ws.col.Info", "key '" + std::string(1, k) + "' (" + means + ")"}},
                    "key");
    }
    std::vector<std::string> displayed;
    for (const auto& f : to(r, support::kDisplayPort)) {
        displayed.push_back(f.at("lockpanel.display"));
        EXPECT_EQ(f.at("_ws.col.Info"), "display \"" + f.at("lockpanel.display") + "\"");
    }
    EXPECT_EQ(displayed, s.shown);
    ASSERT_GE(s.shown.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(s.shown.begin(), s.shown.begin() + 7),
              (std::vector<std::string>{"---1", "--12", "----", "---1", "--12", "-123", "1234"}));
    EXPECT_EQ(s.shown.back(), "WAIT");
}

TEST_F(Dissector, ReadsTheMonitoringLines) {
    const Session s = playSession();
    ReadBack r = finish();
    expectCleanlyDissected(r);
    if (HasFatalFailure()) {
        return;
    }
    // Each line's fields put together give the line again.
    const auto logFrames = to(r, support::kMonitoringPort);
    ASSERT_EQ(logFrames.size(), s.lines.size());
    std::set<std::string> kinds;
    for (size_t i = 0; i < s.lines.size(); ++i) {
        const Frame& f = logFrames[i];
        const std::string kind = f.at("ecoalog.kind");
        kinds.insert(kind);
        std::string line = "$" + kind + "_";
        if (kind == "3") {
            line += f.at("ecoalog.instance") + ":" + f.at("ecoalog.state");
        } else {
            line += f.at("ecoalog.tag") + "~" + f.at("ecoalog.level_name") + "/" +
                    f.at("ecoalog.seconds") + " " + f.at("ecoalog.nanoseconds") + ":" +
                    f.at("ecoalog.text");
        }
        std::string sent = s.lines[i];
        if (!sent.empty() && sent.back() == '\n') {
            sent.pop_back();  // the text field does not hold the final newline
        }
        EXPECT_EQ(line, sent) << "frame " << f.at("frame.number");
        EXPECT_EQ(f.at("frame.protocols"), "eth:ethertype:ip:udp:ecoalog")
            << "frame " << f.at("frame.number");
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"3", "4", "5"}));
    auto found = std::find_if(logFrames.begin(), logFrames.end(),
                              [](const Frame& f) { return f.at("ecoalog.state") == "RUNNING"; });
    ASSERT_NE(found, logFrames.end());
    expectFrame(*found,
                {{"ecoalog.kind", "3"},
                 {"ecoalog.instance", "Tumblerix/Tumblerix_modMain_Inst"},
                 {"_ws.col.Info", "[state]     Tumblerix/Tumblerix_modMain_Inst:RUNNING"}},
                "module running");
    auto up = std::find_if(logFrames.begin(), logFrames.end(),
                           [](const Frame& f) { return f.at("ecoalog.text") == "PD 0 is now up"; });
    ASSERT_NE(up, logFrames.end());
    expectFrame(*up,
                {{"ecoalog.kind", "4"},
                 {"ecoalog.tag", "pdTumblerix"},
                 {"ecoalog.level_name", "Level1"},
                 {"ecoalog.level", "6"}},
                "PD 0 up");
    char ns[16];
    std::snprintf(ns, sizeof ns, "%09ld", std::stol(up->at("ecoalog.nanoseconds")));
    EXPECT_EQ(up->at("_ws.col.Info"), "[container] " + up->at("ecoalog.seconds") + "." + ns +
                                          " pdTumblerix Level1: PD 0 is now up");
    // The module line came from the peer's port, one of ELI's: ELI is not
    // among its protocols (checked above), and its time is one value.
    expectFrame(logFrames.back(),
                {{"ecoalog.kind", "5"},
                 {"ecoalog.tag", "pdTumblerix"},
                 {"ecoalog.level_name", "INFO"},
                 {"ecoalog.level", "2"},
                 {"ecoalog.seconds", "7"},
                 {"ecoalog.nanoseconds", "100"},
                 {"ecoalog.timestamp", "Jan  1, 1970 00:00:07.000000100 UTC"},
                 {"ecoalog.text", "abc"},
                 {"_ws.col.Info", "[module]    7.000000100 pdTumblerix INFO: abc"}},
                "module line");
}

// The flood tool's traffic: every malformed fragment kind, hostile sizes
// and random bytes, at a pace the lock keeps up with, and a BEGIN too many.
// The plugin must read all of it without an error and flag what the lock
// refused, datagram for datagram, wherever the lock's rate limit lets it
// log; every line the lock's reassembly can log comes.
TEST_F(Dissector, ReadsHostileTrafficAsTheLockDoes) {
    flood::Traffic traffic(14);
    std::set<flood::Kind> seen;
    constexpr size_t kKinds = static_cast<size_t>(flood::Kind::Count);
    for (int n = 0; n < 4000 && (seen.size() < kKinds || n < 300); ++n) {
        std::vector<flood::Bytes> out;
        seen.insert(traffic.next(out));
        sendAll(out);
        awaitHandled();
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_EQ(seen.size(), kKinds);
    overrunTheBudget();
    // Random keys, and display texts and monitoring lines that are not what
    // the lock sends: lines cut short at every field, numbers out of range,
    // control characters, random bytes.
    for (int n = 0; n < 100; ++n) {
        auto key = traffic.key();
        if (!key.empty()) {
            ASSERT_TRUE(sender.sendTo(support::kKeyPort, key));
        }
    }
    std::vector<std::string> hostile = {"$",
                                        "$3_",
                                        "$3_:",
                                        "$3_::",
                                        "$4_",
                                        "$4_~",
                                        "$4_~/",
                                        "$4_~/ ",
                                        "$4_~/ :",
                                        "$4_a~b/x y:z",
                                        "$5_p~L/-2147483648 99999999999999999999:t",
                                        "$5_p~L/1 -2:",
                                        "$4_G~L/1 2:\x01\x1b[2J\n",
                                        std::string("$3_\0:\0", 7),
                                        "12345",
                                        "\xff\xfe"};
    for (int n = 0; n < 20; ++n) {
        auto bytes = traffic.key();
        hostile.emplace_back(bytes.begin(), bytes.end());
    }
    for (const auto& text : hostile) {
        if (!text.empty()) {
            ASSERT_TRUE(sender.sendTo(support::kMonitoringPort, text));
            ASSERT_TRUE(sender.sendTo(support::kDisplayPort, text));
        }
    }
    ReadBack r = finish();
    expectCleanlyDissected(r);
    expectFlaggedAsLogged(r);
    auto refused = flagged(r);
    // Every kind of line the lock's reassembly can log came, so every branch
    // of the plugin's reassembly ran.
    const auto texts = lockRefusalTexts();
    EXPECT_GE(texts.size(), 16u) << "the lock's texts were not found in its sources";
    EXPECT_EQ(std::set<std::string>(refused.begin(), refused.end()), texts);
    auto negative = std::find_if(r.frames.begin(), r.frames.end(), [](const Frame& f) {
        return f.at("ecoalog.nanoseconds") == "-2";
    });
    ASSERT_NE(negative, r.frames.end());
    expectFrame(*negative, {{"_ws.col.Info", "[module]    0.999999998 p L: "}},
                "negative nanoseconds");
}

// A capture whose snap length cut the large datagrams: those frames are
// marked and decoded as far as captured, no refusal is claimed for them or
// for what follows them on their slot, and datagrams the capture kept whole
// are still judged.
TEST_F(CutDissector, ClaimsNoRefusalTheCaptureCannotShow) {
    playSession();
    ReadBack r = finish();
    expectCleanlyDissected(r);
    if (HasFatalFailure()) {
        return;
    }
    size_t cut = 0;
    std::vector<std::string> claimed;
    for (const auto& f : r.frames) {
        SCOPED_TRACE("frame " + f.at("frame.number") + ": " + f.at("_ws.col.Info"));
        const bool isEli = contains(f.at("frame.protocols"), ":eli");
        if (isEli && f.at("frame.cap_len") != f.at("frame.len")) {
            ++cut;
            EXPECT_EQ(f.at("frame.cap_len"), "128");
            EXPECT_TRUE(contains(f.at("_ws.expert.message"), "Packet size limited during capture"));
            EXPECT_FALSE(contains(f.at("_ws.expert.message"), "reassemble ERROR"));
            EXPECT_TRUE(contains(f.at("_ws.col.Info"), "not reassembled: cut by the capture"));
        }
        EXPECT_EQ(f.at("eli.reassembled.length"), "");
        if (isEli) {
            for (const auto& m : split(f.at("_ws.expert.message"))) {
                if (m.rfind("reassemble ERROR", 0) == 0) {
                    claimed.push_back(m);
                }
            }
        }
    }
    EXPECT_EQ(cut, 4u) << "the three datagrams of the large request and the BEGIN on channel 23";
    // The END on an idle slot and the runt are whole in the capture; the BEGIN-END after
    // the cut BEGIN on channel 23 is decoded, but whether the lock held a
    // message there the capture cannot tell.
    EXPECT_EQ(claimed, (std::vector<std::string>{
                           "reassemble ERROR - END received before BEGIN",
                           "reassemble ERROR - datagram shorter than the 4-byte fragment header"}));
    auto first = std::find_if(r.frames.begin(), r.frames.end(),
                              [](const Frame& f) { return f.at("eli.counter") == "40"; });
    ASSERT_NE(first, r.frames.end());
    expectFrame(*first, {{"eli.part", "0"}, {"eli.id", "2"}, {"eli.payload_size", "131086"}},
                "the cut BEGIN, decoded as far as captured");
}

// The session rewritten to other ports reads the same with Decode As and
// with the port preferences; the heuristic finds ELI there by itself.
TEST_F(Dissector, ReadsOtherPortsByDecodeAsPreferenceAndHeuristic) {
    playSession();
    ReadBack original = finish();
    expectCleanlyDissected(original);
    const std::string pcap = scratch("pcap"), moved = scratch("moved.pcap");
    ASSERT_EQ(runTool({"editcap", "-F", "pcap", file, pcap}, pcap).status, 0);
    ASSERT_EQ(runTool({"python3", kPcapTool, "ports", pcap, moved,
                       std::to_string(support::kPdPort) + "=5000",
                       std::to_string(support::kPeerPort) + "=5001",
                       std::to_string(support::kKeyPort) + "=7000",
                       std::to_string(support::kDisplayPort) + "=7001",
                       std::to_string(support::kMonitoringPort) + "=7421"},
                      moved)
                  .status,
              0);
    const std::map<std::string, std::vector<std::string>> ways = {
        {"Decode As",
         {"-d", "udp.port==5000,eli", "-d", "udp.port==5001,eli", "-d", "udp.port==7000,lockpanel",
          "-d", "udp.port==7001,lockpanel", "-d", "udp.port==7421,ecoalog", "-o",
          "eli.lock_port:5000", "--disable-heuristic", "eli_udp"}},
        {"preferences",
         {"-o", "eli.udp.port:5000,5001", "-o", "lockpanel.udp.key_port:7000", "-o",
          "lockpanel.udp.display_port:7001", "-o", "ecoalog.udp.port:7421", "-o",
          "eli.lock_port:5000", "--disable-heuristic", "eli_udp"}},
    };
    for (const auto& [way, options] : ways) {
        SCOPED_TRACE(way);
        ReadBack r = readBack(moved, options);
        EXPECT_EQ(r.errors.find("Lua"), std::string::npos) << r.errors;
        ASSERT_EQ(r.frames.size(), original.frames.size()) << r.errors;
        for (size_t i = 0; i < r.frames.size(); ++i) {
            Frame expected = original.frames[i];
            expected.erase("udp.dstport");
            expectFrame(r.frames[i], expected, way);
        }
    }
    // Without either, the heuristic claims every datagram the lock took
    // whole, and nothing else is ELI.
    ReadBack heuristic = readBack(moved);
    ReadBack none = readBack(moved, {"--disable-heuristic", "eli_udp"});
    ASSERT_EQ(heuristic.frames.size(), original.frames.size()) << heuristic.errors;
    ASSERT_EQ(none.frames.size(), original.frames.size()) << none.errors;
    size_t found = 0;
    for (size_t i = 0; i < original.frames.size(); ++i) {
        const Frame& o = original.frames[i];
        const Frame& h = heuristic.frames[i];
        SCOPED_TRACE("frame " + o.at("frame.number") + ": " + o.at("_ws.col.Info"));
        EXPECT_FALSE(contains(none.frames[i].at("frame.protocols"), ":eli"));
        const bool clean = contains(o.at("frame.protocols"), ":eli") &&
                           o.at("_ws.expert.message").empty() && o.at("eli.fragment.error").empty();
        if (clean) {
            ++found;
            EXPECT_EQ(h.at("_ws.col.Info"), o.at("_ws.col.Info"));
        } else if (!contains(o.at("frame.protocols"), ":eli")) {
            EXPECT_FALSE(contains(h.at("frame.protocols"), ":eli"));
        }
    }
    EXPECT_GE(found, 10u);
}

// tshark -T json: every eli.* field that -T fields shows for a frame is in
// the JSON a JSON reader keeps, and nothing else of eli.
TEST_F(Dissector, KeepsEveryFieldInJson) {
    playSession();
    ReadBack r = finish();
    expectCleanlyDissected(r);
    const std::string json = scratch("json");
    const ToolRun written = tshark(file, {"-2", "-T", "json"}, json);
    ASSERT_EQ(written.status, 0) << written.err;
    const ToolRun names =
        runTool({"python3", kPcapTool, "json-fields", json + ".out"}, json + ".names");
    ASSERT_EQ(names.status, 0) << names.err;
    std::map<std::string, std::set<std::string>> inJson;  // frame number: field names
    std::istringstream lines(names.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string number, name;
        words >> number;
        inJson[number];  // a frame without eli fields has its line too
        while (words >> name) {
            inJson[number].insert(name);
        }
    }
    ASSERT_EQ(inJson.size(), r.frames.size());
    // Subtrees (and the "<field>_tree" of a field's children) and expert
    // items: present in JSON, but no value for -T fields.
    const std::set<std::string> subtrees = {
        "eli.fragment_header", "eli.message",       "eli.fragments",
        "eli.truncated",       "eli.short_payload", "eli.no_mark",
        "eli.reserved_set",    "eli.size_mismatch", "eli.size_range",
        "eli.begin_size",      "eli.runt",          "eli.counter.gap",
        "eli.counter.back",    "eli.not_joined",    "eli.reassembled.disordered"};
    for (const auto& f : r.frames) {
        const std::string& number = f.at("frame.number");
        std::set<std::string> expected;
        for (const auto& [field, value] : f) {
            if (field.rfind("eli.", 0) == 0 && !value.empty()) {
                expected.insert(field);
            }
        }
        std::set<std::string> got;
        for (const auto& name : inJson[number]) {
            const bool tree = name.size() > 5 && name.compare(name.size() - 5, 5, "_tree") == 0;
            if (!tree && !subtrees.count(name) && name.rfind("eli.refused.", 0) != 0) {
                got.insert(name);
            }
        }
        EXPECT_EQ(got, expected) << "frame " << number << ": " << f.at("_ws.col.Info");
    }
}

// Every filter of the table of filters in docs/wireshark.md finds frames of a
// session.
TEST_F(Dissector, FindsWhatEachDocumentedFilterAsksFor) {
    playSession();
    ReadBack r = finish();
    expectCleanlyDissected(r);
    // The table's rows: "| question | `filter` ... |".
    const std::string guide = readFile(kSource + "/docs/wireshark.md");
    const size_t table = guide.find("| Question | Filter |");
    ASSERT_NE(table, std::string::npos);
    std::vector<std::string> filters;
    std::istringstream rows(guide.substr(table));
    std::string row;
    std::getline(rows, row);
    std::getline(rows, row);  // |---|---|
    while (std::getline(rows, row) && row.rfind("|", 0) == 0) {
        for (const auto& filter : quotedCode(row.substr(row.find('|', 1)))) {
            filters.push_back(filter);
        }
    }
    ASSERT_GE(filters.size(), 10u);
    // The frame the table's example completes a message in: this session's.
    auto end = std::find_if(r.frames.begin(), r.frames.end(),
                            [](const Frame& f) { return f.at("eli.fragment.count") == "3"; });
    ASSERT_NE(end, r.frames.end());
    for (std::string filter : filters) {
        for (size_t at; (at = filter.find("120")) != std::string::npos;) {
            filter.replace(at, 3, end->at("frame.number"));
        }
        SCOPED_TRACE(filter);
        const ToolRun run = tshark(file, {"-2", "-Y", filter, "-T", "fields", "-e", "frame.number"},
                                   scratch("filter"));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(run.out.empty()) << "no frame";
    }
}

// Two hosts send a message each from the same port, on the same platform and
// channel, their datagrams interleaved: two messages, each whole.
TEST(DissectorCapture, KeepsTheMessagesOfTwoHostsApart) {
    const std::string pcap = scratch("pcap");
    ASSERT_EQ(runTool({"python3", kPcapTool, "two-hosts", pcap}, pcap).status, 0);
    ReadBack r = readBack(pcap);
    ASSERT_EQ(r.frames.size(), 4u) << r.errors;
    for (const auto& f : r.frames) {
        EXPECT_EQ(f.at("_ws.expert.message"), "") << f.at("frame.number");
    }
    expectFrame(r.frames[0], {{"eli.reassembled_in", "3"}}, "A's BEGIN");
    expectFrame(r.frames[1], {{"eli.reassembled_in", "4"}}, "B's BEGIN");
    expectFrame(r.frames[2],
                {{"eli.fragment", join({"1", "3"})}, {"eli.reassembled.length", "65603"}},
                "A's END");
    expectFrame(r.frames[3],
                {{"eli.fragment", join({"2", "4"})}, {"eli.reassembled.length", "65703"}},
                "B's END");
}

// capture-session takes its options, passes them on, and never takes one
// for the file to write.
TEST(DissectorCapture, CaptureSessionParsesItsOptions) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;  // in its standard error, or its output for help
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "-s SNAPLEN"},
        {{"-h"}, 0, "-b RING"},
        {{"-x", "out.pcapng"}, 2, "unknown option -x"},
        {{"-s"}, 2, "option -s needs a value"},
        {{"-s", "big", "out.pcapng"}, 2, "snap length is not a number"},
        {{"-b", "files:2 -w", "out.pcapng"}, 2, "may not hold a space"},
        {{"--", "-h"}, 2, "may not start with -"},
        {{}, 2, "give the output FILE"},
        {{"out.pcapng", "soon"}, 2, "SECONDS is not a number"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) {
            line += " " + a;
        }
        SCOPED_TRACE("capture-session" + line);
        std::vector<std::string> argv = {kCaptureSession};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ToolRun run = runTool(argv, scratch("run"));
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(contains(run.out + run.err, c.says)) << run.out << run.err;
        EXPECT_FALSE(std::filesystem::exists("-h") || std::filesystem::exists("--help") ||
                     std::filesystem::exists("out.pcapng"));
    }
}

// The lock joins in arrival order; a reader of a capture is told where the
// counters of a message skip or go back, before its END, and that the
// message joined is not the one sent.
TEST(DissectorCapture, NotesCounterGapsAndReorderingPerSlot) {
    const Bytes message = pdtest::eliMessage(0, 2, Bytes(3 * kSlice + 100 - 20, 0x11));
    auto parts = pdtest::fragments(message, 0, 1, 40);  // counters 40 to 43
    ASSERT_EQ(parts.size(), 4u);
    const std::string pcap = writeCapture("reordered", {{40000, support::kPdPort, parts[0]},
                                                        {40000, support::kPdPort, parts[2]},
                                                        {40000, support::kPdPort, parts[1]},
                                                        {40000, support::kPdPort, parts[3]}});
    ReadBack r = readBack(pcap);
    ASSERT_EQ(r.frames.size(), 4u) << r.errors;
    const std::string gap =
                          "Counter skips ahead: datagrams of this message are missing or still "
                          "to come",
                      back =
                          "Counter goes back: a datagram out of order or repeated, joined "
                          "where it came";
    expectFrame(r.frames[0], {{"_ws.expert.message", ""}, {"eli.counter.expected", ""}}, "BEGIN");
    expectFrame(r.frames[1],
                {{"eli.counter", "42"},
                 {"eli.counter.expected", "41"},
                 {"_ws.expert.message", gap},
                 {"_ws.expert.group", kSequence},
                 {"eli.reassembled_in", "4"}},
                "the MIDDLE ahead of its turn: the gap shows before the END");
    expectFrame(
        r.frames[2],
        {{"eli.counter", "41"}, {"eli.counter.expected", "43"}, {"_ws.expert.message", back}},
        "the MIDDLE behind");
    expectFrame(r.frames[3],
                {{"eli.counter.expected", ""},
                 {"eli.fragment", join({"1", "2", "3", "4"})},
                 {"_ws.expert.message",
                  "Joined in arrival order from datagrams out of counter "
                  "order: not the message sent"}},
                "END");
    // In order, the same message is joined without a note.
    ReadBack inOrder = readBack(writeCapture("in-order", {{40000, support::kPdPort, parts[0]},
                                                          {40000, support::kPdPort, parts[1]},
                                                          {40000, support::kPdPort, parts[2]},
                                                          {40000, support::kPdPort, parts[3]}}));
    ASSERT_EQ(inOrder.frames.size(), 4u) << inOrder.errors;
    for (const auto& f : inOrder.frames) {
        expectFrame(f, {{"_ws.expert.message", ""}, {"eli.counter.expected", ""}}, "in order");
    }
}

// A refused BEGIN-END or BEGIN still has its header decoded, and the
// refusal sits on the field it is about; with reassembly off, the same
// datagrams are flagged by what their own sizes say.
TEST(DissectorCapture, DecodesTheHeaderOfARefusedDatagram) {
    const std::string pcap = writeCapture(
        "refused", {{40000, support::kPdPort, datagram(0x30, 1, announcing(28, 12))},
                    {40000, support::kPdPort, datagram(0x00, 2, announcing(kSlice, 589527))},
                    {40000, support::kPdPort, datagram(0x30, 3, announcing(28, 8, 0x0B, 0xEC))}});
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::vector<std::string> experts;  // of frames 1 to 3
    };
    const std::vector<Case> cases = {
        {"judged by the lock",
         {},
         {"reassemble ERROR -  message size received is not the same as ELI Header payload size",
          "reassemble ERROR - BEGIN message announces more than 327515 bytes",
          "reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)"}},
        {"reassembly off",
         {"-o", "eli.reassemble:FALSE"},
         {"Payload size differs from the payload the datagram carries",
          "Payload size outside what a message of several datagrams holds (65484 to 327495)",
          "No ECOA mark in the ELI header"}},
    };
    // The field each expert sits on, as tshark -V shows it: the line above
    // the expert's, one level out.
    const std::vector<std::string> fields = {"Payload size: 12", "Payload size: 589527",
                                             "ECOA mark: 0x0bec"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadBack r = readBack(pcap, c.options);
        ASSERT_EQ(r.frames.size(), 3u) << r.errors;
        expectFrame(r.frames[0],
                    {{"eli.payload_size", "12"},
                     {"eli.payload_size.carried", "8"},
                     {"eli.id", "2"},
                     {"_ws.expert.message", c.experts[0]}},
                    "BEGIN-END of 8 payload bytes announcing 12");
        expectFrame(r.frames[1],
                    {{"eli.payload_size", "589527"}, {"_ws.expert.message", c.experts[1]}},
                    "BEGIN announcing too much");
        expectFrame(r.frames[2], {{"eli.mark", "0x0bec"}, {"_ws.expert.message", c.experts[2]}},
                    "BEGIN-END without the mark");
        const std::string text = tree(pcap, c.options);
        for (size_t i = 0; i < fields.size(); ++i) {
            const size_t field = text.find(fields[i] + "\n");
            ASSERT_NE(field, std::string::npos) << fields[i] << "\n" << text;
            const size_t next = text.find('\n', field) + 1;
            EXPECT_EQ(text.compare(next, text.find('\n', next) - next,
                                   text.substr(text.rfind('\n', field) + 1,
                                               field - text.rfind('\n', field) - 1) +
                                       "    [Expert Info (Error/Malformed): " + c.experts[i] + "]"),
                      0)
                << "the expert under " << fields[i] << "\n"
                << text.substr(field, 300);
        }
    }
}

// Decode As on one port takes the datagrams from it as well as those to it,
// and leaves a datagram from it to another of the plugin's ports to that
// port's dissector.
TEST(DissectorCapture, DecodesAsInBothDirections) {
    const Bytes request = datagram(0x30, 1, pdtest::eliMessage(0, 2, {}));
    const std::string line = "$4_pdTumblerix~Level1/1 2:hello";
    const std::string pcap = writeCapture(
        "both-ways", {{45000, 45001, request},
                      {45001, 45000, request},
                      {45001, support::kMonitoringPort, Bytes(line.begin(), line.end())}});
    ReadBack r = readBack(pcap, {"-d", "udp.port==45001,eli", "--disable-heuristic", "eli_udp"});
    ASSERT_EQ(r.frames.size(), 3u) << r.errors;
    expectFrame(r.frames[0], {{"frame.protocols", "eth:ethertype:ip:udp:eli"}, {"eli.id", "2"}},
                "to the port");
    expectFrame(r.frames[1], {{"frame.protocols", "eth:ethertype:ip:udp:eli"}, {"eli.id", "2"}},
                "from the port");
    expectFrame(
        r.frames[2],
        {{"frame.protocols", "eth:ethertype:ip:udp:ecoalog"}, {"ecoalog.tag", "pdTumblerix"}},
        "from the port to the monitoring endpoint");
}

// Only datagrams to the lock are judged by the lock's rules: the same
// datagrams to the PF manager claim no refusal of the lock's, are decoded,
// and are flagged where their own header is wrong.
TEST(DissectorCapture, JudgesOnlyTheLocksSide) {
    const Bytes end = datagram(0x22, 21, Bytes(5, 0));
    const Bytes mismatched = datagram(0x31, 1, announcing(28, 12));
    const std::string pcap =
        writeCapture("sides", {{support::kPeerPort, support::kPdPort, end},
                               {support::kPdPort, support::kPeerPort, end},
                               {support::kPeerPort, support::kPdPort, mismatched},
                               {support::kPdPort, support::kPeerPort, mismatched}});
    ReadBack r = readBack(pcap);
    ASSERT_EQ(r.frames.size(), 4u) << r.errors;
    expectFrame(r.frames[0], {{"eli.refused", "reassemble ERROR - END received before BEGIN"}},
                "END to the lock");
    expectFrame(r.frames[1],
                {{"eli.refused", ""},
                 {"_ws.expert.message",
                  "Not joined: its fragments do not fit together (only datagrams to the lock are "
                  "judged)"},
                 {"_ws.expert.severity", kNote},
                 {"_ws.col.Info", "END plid 2 chid 21 counter 0, 9 bytes, not joined"}},
                "END to the PF manager");
    expectFrame(r.frames[2],
                {{"eli.refused",
                  "reassemble ERROR -  message size received is not the same as ELI Header "
                  "payload size"}},
                "mismatched BEGIN-END to the lock");
    expectFrame(
        r.frames[3],
        {{"eli.refused", ""},
         {"eli.id", "2"},
         {"_ws.expert.message", "Payload size differs from the payload the datagram carries"}},
        "mismatched BEGIN-END to the PF manager");
}

// Expert texts stay the same whatever the sizes (the sizes are fields), a
// port preference out of range is refused aloud, derived items are
// generated, and every field says what it is.
TEST(DissectorCapture, KeepsExpertTextsFixedAndFieldsDescribed) {
    const std::string display = "ABCDE", key = "5";
    const std::string pcap = writeCapture(
        "texts", {{support::kPeerPort, support::kPdPort,
                   datagram(0x30, 1, pdtest::eliMessage(0, 1, pdtest::word(1)))},
                  {40000, support::kDisplayPort, Bytes(display.begin(), display.end())},
                  {40000, support::kKeyPort, Bytes(key.begin(), key.end())}});
    ReadBack r = readBack(pcap, {"-o", "lockpanel.udp.key_port:99999"});
    ASSERT_EQ(r.frames.size(), 3u) << r.errors;
    EXPECT_TRUE(contains(r.errors, "lockpanel.udp.key_port: 99999 is not a UDP port")) << r.errors;
    expectFrame(
        r.frames[0],
        {{"_ws.expert.message", "Payload too short for the message"}, {"eli.payload.needed", "8"}},
        "platform status of 4 payload bytes");
    expectFrame(r.frames[1], {{"_ws.expert.message", "A display text is exactly four bytes"}},
                "display of five");
    expectFrame(r.frames[2], {{"lockpanel.key", "5"}, {"lockpanel.meaning", "digit"}},
                "a key to the default port");
    EXPECT_TRUE(contains(tree(pcap), "[Meaning: digit]")) << "the meaning is generated";
    // tshark -z expert: one row a kind, the same whether tshark builds a tree
    // for the frames (a display filter) or none.
    const ToolRun plain = tshark(pcap, {"-q", "-z", "expert"}, pcap + ".expert");
    const ToolRun treed = tshark(pcap, {"-q", "-Y", "frame", "-z", "expert"}, pcap + ".treed");
    EXPECT_TRUE(contains(plain.out, "ELI  Payload too short for the message")) << plain.out;
    EXPECT_TRUE(contains(plain.out, "LOCKPANEL  A display text is exactly four bytes\n"))
        << plain.out;
    EXPECT_EQ(plain.out, treed.out);

    // tshark -G fields: every field of the plugin but its expert items (whose
    // name is their text, and which the plugin's source names) has a
    // description.
    const std::string source = readFile(kPlugin);
    const auto isExpert = [&](const std::string& name) {
        return name.rfind("eli.refused.", 0) == 0 ||
               contains(source, "ProtoExpert.new(\"" + name + "\"");
    };
    char cwd[4096];
    const std::string home =
        std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + pcap + ".home";
    const ToolRun list =
        runTool({"tshark", "-G", "fields", "-X", "lua_script:" + kPlugin}, pcap + ".fields", home);
    ASSERT_EQ(list.status, 0) << list.err;
    std::istringstream rows(list.out);
    size_t described = 0;
    for (std::string row; std::getline(rows, row);) {
        std::vector<std::string> cells;
        std::istringstream columns(row);
        for (std::string cell; std::getline(columns, cell, '\t');) {
            cells.push_back(cell);
        }
        const bool ours = cells.size() >= 5 && cells[0] == "F" &&
                          (cells[4] == "eli" || cells[4] == "lockpanel" || cells[4] == "ecoalog");
        if (!ours || isExpert(cells[2])) {
            continue;
        }
        ++described;
        EXPECT_TRUE(cells.size() >= 8 && !cells[7].empty()) << cells[2] << " has no description";
    }
    EXPECT_GE(described, 40u);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto* tools = new NeedsTheCaptureTools;  // owned by the test framework
    ::testing::AddGlobalTestEnvironment(tools);
    const int status = RUN_ALL_TESTS();
    return tools->missing.empty() ? status : kSkip;
}
