// The dissector tests' harness: the lock, the capture and the read-back.
#include "dissector_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "ecoaLogLimit.h"
#include "flood_traffic.h"

namespace dissector {

const std::string kSource = TUMBLERIX_SOURCE_DIR;
const std::string kPlugin = kSource + "/tools/wireshark/tumblerix.lua";
const std::string kCaptureSession = kSource + "/tools/wireshark/capture-session";
const std::string kPcapTool = kSource + "/tests/wireshark/pcap_tool.py";
const std::string kError = "8388608", kWarning = "6291456", kNote = "4194304";
const std::string kMalformed = "117440512", kReassemble = "100663296", kSequence = "33554432";

namespace {

const std::string kListening = "Listening for the control panel...";

}  // namespace

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// A file name in the test's own working directory (the build tree).
std::string scratch(const std::string& name) {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "." +
           name;
}

// Runs `argv` through the support library's child process, with standard
// output and error into files named after `stem` and, when `home` is given,
// HOME set to it.
ToolRun runTool(const std::vector<std::string>& argv, const std::string& stem,
                const std::string& home) {
    const std::string out = stem + ".out", err = stem + ".err";
    std::vector<std::string> args = {"-c", "o=$1 e=$2; shift 2; exec \"$@\" >\"$o\" 2>\"$e\"", "sh",
                                     out, err};
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<std::string> prefix = {"env"};
    if (!home.empty()) {
        prefix.push_back("HOME=" + home);
    }
    support::ChildProcess process;
    process.consoleToPipe();
    ToolRun r;
    if (process.start("sh", args, prefix)) {
        r.status = process.waitExit(4 * kPatience);
    }
    r.out = readFile(out);
    r.err = readFile(err) + process.output();
    return r;
}

// tshark with the plugin and a home of its own: no plugin a user installed
// (it would register the protocols twice) and no preferences that change
// what tshark prints.
ToolRun tshark(const std::string& capture, const std::vector<std::string>& args,
               const std::string& stem) {
    char cwd[4096];
    const std::string home =
        std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + capture + ".home";
    mkdir(home.c_str(), 0755);
    std::vector<std::string> argv = {"tshark", "-n", "-X", "lua_script:" + kPlugin, "-r", capture};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, stem, home);
}

bool Capture::start() {
    std::remove(file_.c_str());
    auto args = options_;
    args.push_back(file_);
    return process_.start(kCaptureSession, args) && process_.waitFor("File: ", kPatience);
}

bool Capture::stop() {
    std::this_thread::sleep_for(1s);
    ::kill(process_.pid(), SIGINT);
    return process_.waitExit(kPatience) == 0;
}

namespace {

const std::vector<std::string> kFields = {
    "frame.number",
    "frame.protocols",
    "frame.len",
    "frame.cap_len",
    "udp.dstport",
    "udp.payload",
    "_ws.col.Info",
    "_ws.expert.message",
    "_ws.expert.severity",
    "_ws.expert.group",
    "eli.reserved",
    "eli.part",
    "eli.platform",
    "eli.channel",
    "eli.counter",
    "eli.counter.expected",
    "eli.content",
    "eli.mark",
    "eli.version",
    "eli.domain",
    "eli.lp",
    "eli.id",
    "eli.uid",
    "eli.payload_size",
    "eli.payload_size.carried",
    "eli.seq",
    "eli.status",
    "eli.deployment",
    "eli.euid",
    "eli.payload",
    "eli.payload.needed",
    "eli.fragment",
    "eli.fragment.count",
    "eli.fragment.error",
    "eli.reassembled_in",
    "eli.reassembled.length",
    "eli.refused",
    "lockpanel.key",
    "lockpanel.meaning",
    "lockpanel.display",
    "ecoalog.kind",
    "ecoalog.instance",
    "ecoalog.state",
    "ecoalog.tag",
    "ecoalog.level",
    "ecoalog.level_name",
    "ecoalog.timestamp",
    "ecoalog.seconds",
    "ecoalog.nanoseconds",
    "ecoalog.text",
};

}  // namespace

// The capture through tshark and the plugin, both passes (so BEGIN and
// MIDDLE frames know the frame that completes their message), with `extra`
// options (preferences, Decode As).
ReadBack readBack(const std::string& capture, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {
        "-2", "-T", "fields", "-E", "occurrence=a", "-E", std::string("aggregator=") + kAggregator};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const auto& field : kFields) {
        args.push_back("-e");
        args.push_back(field);
    }
    ReadBack r;
    const ToolRun run = tshark(capture, args, capture + ".fields");
    r.errors = run.err;
    if (run.status != 0) {
        r.errors += "tshark exit status " + std::to_string(run.status);
    }
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        Frame frame;
        std::istringstream values(line);
        std::string value;
        for (const auto& field : kFields) {
            std::getline(values, value, '\t');
            frame[field] = value;
            value.clear();
        }
        r.frames.push_back(std::move(frame));
    }
    return r;
}

std::string writeCapture(const std::string& name, const std::vector<Written>& datagrams) {
    const std::string list = scratch(name + ".list"), pcap = scratch(name + ".pcap");
    {
        std::ofstream out(list);
        for (const auto& d : datagrams) {
            out << d.from << ' ' << d.to << ' ' << hex(d.payload) << '\n';
        }
    }
    const ToolRun run = runTool({"python3", kPcapTool, "datagrams", pcap, list}, pcap);
    EXPECT_EQ(run.status, 0) << run.err;
    return pcap;
}

std::string tree(const std::string& capture, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-V"};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun run = tshark(capture, args, capture + ".tree");
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
}

// The frames sent to `port`, in capture order.
std::vector<Frame> to(const ReadBack& r, uint16_t port) {
    std::vector<Frame> out;
    for (const auto& f : r.frames) {
        if (f.at("udp.dstport") == std::to_string(port)) {
            out.push_back(f);
        }
    }
    return out;
}

std::vector<std::string> split(const std::string& joined) {
    std::vector<std::string> parts;
    if (joined.empty()) {
        return parts;
    }
    size_t from = 0;
    for (size_t at; (at = joined.find(kAggregator, from)) != std::string::npos; from = at + 1) {
        parts.push_back(joined.substr(from, at - from));
    }
    parts.push_back(joined.substr(from));
    return parts;
}

std::string join(const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) {
        s += (s.empty() ? "" : kAggregator) + p;
    }
    return s;
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// The one check: every field the row names has the value it gives.
void expectFrame(const Frame& frame, const Frame& expected, const std::string& what) {
    SCOPED_TRACE(what + ", frame " + frame.at("frame.number") + ": " + frame.at("_ws.col.Info"));
    for (const auto& [field, value] : expected) {
        auto read = frame.find(field);
        ASSERT_NE(read, frame.end()) << field << " is not among the fields read back";
        EXPECT_EQ(read->second, value) << field;
    }
}

std::string hex(const Bytes& bytes) {
    std::string s;
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

// Every line the lock's reassembly can log, read from the lock's sources:
// the texts of its "reassemble ERROR - ..." constants, without the newline.
std::set<std::string> lockRefusalTexts() {
    static const std::string kStart = "\"reassemble ERROR -", kEnd = "\\n\"";
    std::set<std::string> texts;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kSource + "/src")) {
        if (entry.path().extension() != ".cpp") {
            continue;
        }
        const std::string source = readFile(entry.path().string());
        for (size_t at = source.find(kStart); at != std::string::npos;
             at = source.find(kStart, at + 1)) {
            const size_t end = source.find('"', at + 1);
            if (end != std::string::npos && source.compare(end - 2, 3, kEnd) == 0) {
                texts.insert(source.substr(at + 1, end - 2 - (at + 1)));
            }
        }
    }
    return texts;
}

// The texts between backticks in `line`, in order.
std::vector<std::string> quotedCode(const std::string& line) {
    std::vector<std::string> out;
    for (size_t open = line.find('`'); open != std::string::npos;) {
        const size_t close = line.find('`', open + 1);
        if (close == std::string::npos) {
            break;
        }
        out.push_back(line.substr(open + 1, close - open - 1));
        open = line.find('`', close + 1);
    }
    return out;
}

// The reassembly refusals the plugin flagged on frames to the lock, in
// capture order.
std::vector<std::string> flagged(const ReadBack& r) {
    std::vector<std::string> out;
    for (const auto& f : to(r, support::kPdPort)) {
        for (const auto& m : split(f.at("_ws.expert.message"))) {
            if (m.rfind("reassemble ERROR", 0) == 0) {
                out.push_back(m);
            }
        }
    }
    return out;
}

namespace {

// A refusal line the lock logged to monitoring, with the count of lines of
// its kind that the rate limit suppressed just before it (from the
// "<what>: <n> similar lines suppressed" line that goes out ahead of it).
struct Logged {
    std::string text;
    unsigned suppressedBefore = 0;
};

// The lock's refusal lines, in capture order; a summary line not followed
// by a refusal line of its own fails the test.
std::vector<Logged> logged(const ReadBack& r) {
    static const std::string kSuppressed = " similar lines suppressed";
    std::vector<Logged> out;
    std::optional<unsigned> pending;  // a summary line waiting for its line
    for (const auto& f : to(r, support::kMonitoringPort)) {
        const std::string& text = f.at("ecoalog.text");
        if (f.at("ecoalog.tag") != "GENERIC" || text.rfind("reassemble", 0) != 0) {
            continue;
        }
        const size_t colon = text.rfind(": ");
        if (text.size() > kSuppressed.size() &&
            text.compare(text.size() - kSuppressed.size(), kSuppressed.size(), kSuppressed) == 0 &&
            colon != std::string::npos) {
            EXPECT_FALSE(pending) << "two summary lines in a row, the second: " << text;
            pending = static_cast<unsigned>(std::stoul(text.substr(colon + 2)));
            EXPECT_GT(*pending, 0u) << text;
            continue;
        }
        out.push_back({text, pending.value_or(0)});
        pending.reset();
    }
    EXPECT_FALSE(pending) << "a summary line with no refusal line after it";
    return out;
}

}  // namespace

// The plugin flagged what the lock refused, datagram for datagram, as far
// as the lock's rate limit lets the lock say: the first lines of each kind
// (its burst) always go out, so each of the plugin's first flags of a kind
// must be the lock's next line; past the burst the lock logs some lines of
// the kind and counts the ones between, so each of its lines is the flag
// that comes after as many unlogged flags of that kind as it counted, and
// comes in the lock's order. Every line the lock logged is one the plugin
// flagged. At the first difference, says where.
void expectFlaggedAsLogged(const ReadBack& r) {
    const auto plugin = flagged(r);
    const auto lock = logged(r);
    std::map<std::string, std::vector<size_t>> lockLines;  // of each kind, in order
    for (size_t j = 0; j < lock.size(); ++j) {
        lockLines[lock[j].text].push_back(j);
    }
    std::map<std::string, size_t> seen, done, skipped;  // of each kind: flags, lines, flags since
    size_t next = 0;                                    // the lock's next line
    for (size_t i = 0; i < plugin.size(); ++i) {
        const std::string& kind = plugin[i];
        const size_t nth = ++seen[kind];
        const auto& lines = lockLines[kind];
        const bool isLogged =
            done[kind] < lines.size() && lock[lines[done[kind]]].suppressedBefore == skipped[kind];
        if (!isLogged) {
            if (nth <= ECOA_LOG_LIMIT_BURST) {
                ADD_FAILURE() << "refusal " << i << " (\"" << kind << "\", number " << nth
                              << " of its kind) was not logged; the lock's next line: "
                              << (next < lock.size() ? "\"" + lock[next].text + "\"" : "none");
                return;
            }
            ++skipped[kind];
            continue;
        }
        const size_t j = lines[done[kind]];
        if (j != next) {
            ADD_FAILURE() << "refusal " << i << ": the plugin flagged \"" << kind
                          << "\", the lock logged \"" << lock[next].text << "\"";
            return;
        }
        ++done[kind];
        skipped[kind] = 0;
        ++next;
    }
    EXPECT_EQ(next, lock.size())
        << "lines the lock logged that the plugin did not flag, the first: \""
        << (next < lock.size() ? lock[next].text : "") << "\"";
}

// No frame made the plugin fail, and it took every frame the lock's ports
// saw.
void expectCleanlyDissected(const ReadBack& r) {
    EXPECT_EQ(r.errors.find("Lua"), std::string::npos) << r.errors;
    ASSERT_FALSE(r.frames.empty()) << r.errors;
    const std::map<std::string, std::string> protocol = {
        {std::to_string(support::kPdPort), "eli"},
        {std::to_string(support::kPeerPort), "eli"},
        {std::to_string(support::kKeyPort), "lockpanel"},
        {std::to_string(support::kDisplayPort), "lockpanel"},
        {std::to_string(support::kMonitoringPort), "ecoalog"},
    };
    for (const auto& f : r.frames) {
        SCOPED_TRACE("frame " + f.at("frame.number") + ": " + f.at("_ws.col.Info"));
        EXPECT_EQ(f.at("_ws.expert.message").find("Lua Error"), std::string::npos);
        auto p = protocol.find(f.at("udp.dstport"));
        if (p != protocol.end() && !f.at("udp.payload").empty()) {
            EXPECT_NE(f.at("frame.protocols").find(":" + p->second), std::string::npos)
                << f.at("frame.protocols");
        }
    }
}

// The fragment header of a datagram to the lock, then its content.
Bytes datagram(uint8_t byte0, uint8_t chid, const Bytes& content, uint16_t counter) {
    return pdtest::concat(
        {byte0, chid, static_cast<uint8_t>(counter & 0xFF), static_cast<uint8_t>(counter >> 8)},
        content);
}

// An ELI message of `size` bytes announcing `announced` bytes of payload.
Bytes announcing(uint32_t size, uint32_t announced, uint8_t mark0, uint8_t mark1) {
    Bytes m = pdtest::eliMessage(0, 2, Bytes(size - 20, 0x5A), 2, 2, 0, announced);
    m[0] = mark0;
    m[1] = mark1;
    return m;
}

// The BEGIN of a message of two datagrams, 100 bytes in its END.
const Bytes kTwoDatagramBegin = announcing(kSlice, kSlice + 100 - 20);

void Dissector::SetUp() {
    ASSERT_TRUE(peer.ok() && panel.ok() && monitor.ok());
    ASSERT_TRUE(capture.start()) << capture.output();
    ASSERT_TRUE(lock.start(support::programPath("PDTUMBLERIX")));
    ASSERT_TRUE(lock.waitFor(kListening, kPatience)) << lock.output();
    ASSERT_TRUE(monitor.waitFor("$3_Tumblerix/Tumblerix_modMain_Inst:RUNNING", kPatience));
    ASSERT_TRUE(support::waitUntilUdpBound(support::kKeyPort, kPatience));
}

void Dissector::send(const Bytes& d) {
    ASSERT_TRUE(sender.sendTo(support::kPdPort, d));
}

// Sends `d` once the lock has taken everything before it from its
// socket, so that a burst of large datagrams never overflows it.
void Dissector::sendPaced(const Bytes& d) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (support::udpReceiveQueue(support::kPdPort).value_or(0) > 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the lock stopped taking datagrams";
        std::this_thread::sleep_for(1ms);
    }
    send(d);
}

void Dissector::sendAll(const std::vector<Bytes>& datagrams) {
    for (const auto& d : datagrams) {
        send(d);
    }
}

// Waits for a monitoring line holding `text` after the last one waited
// for: the lock has handled everything sent before it.
void Dissector::awaitLine(const std::string& text) {
    auto at = monitor.waitFor(text, kPatience, next_);
    ASSERT_TRUE(at) << "no monitoring line with \"" << text << "\"";
    next_ = *at + 1;
    lock.collect(0ms);  // keeps the console from filling up
}

// TODO(toolkit): support::awaitHandled() needs the peer's port held by a
// DatagramRecorder, and this fixture also sends from that port (the
// module line of playSession) and reads the lock's first datagrams in
// order; the recorder has no send from its own port. With one, `peer`
// becomes a recorder and this probe the toolkit's.
//
// Everything sent to the lock so far has been handled, and its lines are
// out: its socket is empty, then of two status requests from the peer PD
// sent behind the rest at least one is answered. (The lock takes one
// datagram at a time, so at most one answer can still be due to a
// datagram it took before; status requests are always answered, and
// their handling logs nothing that a rate limit could hold back.)
void Dissector::awaitHandled() {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (support::udpReceiveQueue(support::kPdPort).value_or(0) > 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the lock stopped taking datagrams";
        std::this_thread::sleep_for(1ms);
    }
    while (peer.receive(0ms)) {
        ++answers_;
    }
    const size_t before = answers_;
    for (int i = 0; i < 2; ++i) {
        sendAll(pdtest::fragments(pdtest::eliMessage(0, 2, {}), flood::kProbePlatform,
                                  flood::kProbeChannel));
    }
    while (answers_ < before + 2) {
        ASSERT_TRUE(peer.receive(kPatience)) << "a status request was not answered";
        ++answers_;
    }
    lock.collect(0ms);  // keeps the console from filling up
}

// Keys typed on the panel, one datagram each; the display texts the
// panel got meanwhile.
std::vector<std::string> Dissector::type(const std::string& keys) {
    for (char k : keys) {
        EXPECT_TRUE(panel.sendTo(support::kKeyPort, std::string(1, k)));
        std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> shown;
    for (auto& d : panel.drain(2s)) {
        shown.push_back(d.text());
    }
    return shown;
}

// 33 BEGINs of messages of two datagrams on platform 3, channels 0 to
// 32, one more than the lock assembles at once: the last drops the
// first's message. Then the ENDs of all 33.
void Dissector::overrunTheBudget() {
    for (uint8_t chid = 0; chid <= 32; ++chid) {
        sendPaced(datagram(0x03, chid, kTwoDatagramBegin));
    }
    for (uint8_t chid = 0; chid <= 32; ++chid) {
        sendPaced(datagram(0x23, chid, Bytes(100, 0x5A), 1));
    }
    awaitHandled();
}

// A session of everything the lock answers and shows: start-up, the
// peer up, a status request of one datagram and one of three, a refused
// END, a message ended unfinished by the next, reserved bits, a runt, keys to a lock, three
// wrong codes and the WAIT, a module line sent from the peer's port.
Session Dissector::playSession() {
    Session s;
    // Start-up: status down, then up, before the lock listens for the panel.
    for (int i = 0; i < 2; ++i) {
        auto d = peer.receive(kPatience);
        EXPECT_TRUE(d);
        s.startup.push_back(d ? d->data : Bytes{});
    }
    // The peer comes up and asks for the status: one answer each.
    sendAll(pdtest::fragments(pdtest::statusMessage(0, 1)));
    EXPECT_TRUE(peer.receive(kPatience));
    sendAll(pdtest::fragments(pdtest::eliMessage(0, 2, {})));
    EXPECT_TRUE(peer.receive(kPatience));
    // A status request of three datagrams on platform 0, channel 1, answered.
    s.big = pdtest::eliMessage(0, 2, Bytes(2 * kSlice + 100 - 20, 0x11));
    auto bigDatagrams = pdtest::fragments(s.big, 0, 1, 40);
    EXPECT_EQ(bigDatagrams.size(), 3u);
    sendAll(bigDatagrams);
    EXPECT_TRUE(peer.receive(kPatience));
    // An END on an idle slot; a BEGIN ended by a BEGIN-END on its slot.
    send(datagram(0x22, 21, Bytes(5, 0)));
    awaitLine("reassemble ERROR - END received before BEGIN");
    send(datagram(0x02, 23, kTwoDatagramBegin));
    send(datagram(0x32, 23, pdtest::eliMessage(0, 3, pdtest::word(7))));
    awaitLine("reassemble ERROR - received a 2nd message from same sender");
    // A status request with the reserved bits of byte 0 set: the lock
    // ignores them and answers.
    sendAll({datagram(0xF0, 1, pdtest::eliMessage(0, 2, {}))});
    EXPECT_TRUE(peer.receive(kPatience));
    send({0x31, 0x01});  // shorter than a fragment header
    awaitLine("reassemble ERROR - datagram shorter than the 4-byte fragment header");
    // Digits, an ignored key, reset, a code and a lower-case lock; then
    // three wrong codes, the last shown as WAIT (the test does not wait
    // the lock's ten seconds out).
    s.keys = "12xR1234l000000000000";
    s.shown = type(s.keys.substr(0, 9));  // the lock blinks the code it locks with
    for (const auto& text : type(s.keys.substr(9))) {
        s.shown.push_back(text);
    }
    // A module line, as the lock's module would send it, from the port
    // of the peer (one of ELI's).
    EXPECT_TRUE(
        peer.sendTo(support::kMonitoringPort, std::string("$5_pdTumblerix~INFO/7 100:abc\n")));
    EXPECT_TRUE(monitor.waitFor("$5_", kPatience));
    s.lines = monitor.texts();
    return s;
}

ReadBack Dissector::finish() {
    lock.kill();
    EXPECT_TRUE(capture.stop()) << capture.output();
    return readBack(file);
}

void NeedsTheCaptureTools::SetUp() {
    for (const char* tool : {"tshark", "dumpcap", "editcap", "python3"}) {
        if (!onPath(tool)) {
            missing = tool;
            GTEST_SKIP() << "skipped: " << tool
                         << " is not installed (Debian: apt-get install tshark python3)";
        }
    }
}

}  // namespace dissector
