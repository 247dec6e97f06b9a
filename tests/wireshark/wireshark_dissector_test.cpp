// The Wireshark dissectors (tools/wireshark/tumblerix.lua) on captures of the
// real pdTumblerix: each test captures loopback with
// tools/wireshark/capture-session while it plays the PF manager, the control
// panel and the monitoring endpoint, then reads the capture back with tshark
// and the plugin (some after rewriting it with pcap_tool.py) and checks the
// decoded fields frame by frame. Where tshark or another program they run is
// not installed, every test is skipped (GTEST_SKIP) and the run exits with
// status 77, ctest's skip code.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "datagram_recorder.h"
#include "ecoaLogLimit.h"
#include "flood_traffic.h"
#include "pd_test_peer.h"
#include "pf_peer_protocol.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

namespace {

using namespace std::chrono_literals;
using pdtest::Bytes;

constexpr int kSkip = 77;  // ctest's SKIP_RETURN_CODE for these tests
constexpr auto kPatience = 30s;
const std::string kSource = TUMBLERIX_SOURCE_DIR;
const std::string kPlugin = kSource + "/tools/wireshark/tumblerix.lua";
const std::string kCaptureSession = kSource + "/tools/wireshark/capture-session";
const std::string kPcapTool = kSource + "/tests/wireshark/pcap_tool.py";
const std::string kListening = "Listening for the control panel...";
const char kAggregator[] = "\x1e";  // between the occurrences of one field
constexpr uint32_t kSlice = peer::kSlice;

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

// What a tool run to its end left: its exit status (-1 when it did not end
// by itself in time) and its standard output and error.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `argv` through the support library's child process, with standard
// output and error into files named after `stem` and, when `home` is given,
// HOME set to it.
ToolRun runTool(const std::vector<std::string>& argv, const std::string& stem,
                const std::string& home = "") {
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

// One capture by tools/wireshark/capture-session, written to `file`.
class Capture {
  public:
    Capture(std::string file, std::vector<std::string> options = {})
        : file_(std::move(file)), options_(std::move(options)) {}

    bool start() {
        std::remove(file_.c_str());
        auto args = options_;
        args.push_back(file_);
        return process_.start(kCaptureSession, args) && process_.waitFor("File: ", kPatience);
    }

    // What was sent is on the loopback interface already; the wait lets the
    // capture take it from its buffer before the interrupt ends it.
    bool stop() {
        std::this_thread::sleep_for(1s);
        ::kill(process_.pid(), SIGINT);
        return process_.waitExit(kPatience) == 0;
    }

    const std::string& output() const { return process_.output(); }

  private:
    std::string file_;
    std::vector<std::string> options_;
    support::ChildProcess process_;
};

// One frame of a capture read back: field name to its value, occurrences
// joined by kAggregator.
using Frame = std::map<std::string, std::string>;

struct ReadBack {
    std::vector<Frame> frames;
    std::string errors;  // tshark's standard error
};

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
    "eli.content",
    "eli.mark",
    "eli.version",
    "eli.domain",
    "eli.lp",
    "eli.id",
    "eli.uid",
    "eli.payload_size",
    "eli.seq",
    "eli.status",
    "eli.deployment",
    "eli.euid",
    "eli.payload",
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

// The capture through tshark and the plugin, both passes (so BEGIN and
// MIDDLE frames know the frame that completes their message), with `extra`
// options (preferences, Decode As).
ReadBack readBack(const std::string& capture, const std::vector<std::string>& extra = {}) {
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
    for (const auto& f : to(r, wire::kPdPort)) {
        for (const auto& m : split(f.at("_ws.expert.message"))) {
            if (m.rfind("reassemble ERROR", 0) == 0) {
                out.push_back(m);
            }
        }
    }
    return out;
}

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
    for (const auto& f : to(r, wire::kMonitoringPort)) {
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
        {std::to_string(wire::kPdPort), "eli"},
        {std::to_string(wire::kPeerPort), "eli"},
        {std::to_string(wire::kKeyPort), "lockpanel"},
        {std::to_string(wire::kDisplayPort), "lockpanel"},
        {std::to_string(wire::kMonitoringPort), "ecoalog"},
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
Bytes datagram(uint8_t byte0, uint8_t chid, const Bytes& content) {
    return pdtest::concat({byte0, chid, 0, 0}, content);
}

// An ELI message of `size` bytes announcing `announced` bytes of payload.
Bytes announcing(uint32_t size, uint32_t announced, uint8_t mark0 = 0x0A, uint8_t mark1 = 0xEC) {
    Bytes m = pdtest::eliMessage(0, 2, Bytes(size - 20, 0x5A), 2, 2, 0, announced);
    m[0] = mark0;
    m[1] = mark1;
    return m;
}

// The BEGIN of a message of two datagrams, 100 bytes in its END.
const Bytes kTwoDatagramBegin = announcing(kSlice, kSlice + 100 - 20);

// What a session played by Dissector::playSession sent and saw.
struct Session {
    std::vector<Bytes> startup;      // the lock's first two datagrams to the peer
    Bytes big;                       // the status request of three datagrams
    std::string keys;                // typed on the panel, in order
    std::vector<std::string> shown;  // display texts the panel got, in order
    std::vector<std::string> lines;  // monitoring lines the endpoint got, in order
};

class Dissector : public ::testing::Test {
  protected:
    explicit Dissector(std::vector<std::string> captureOptions = {})
        : capture(file, std::move(captureOptions)) {}

    void SetUp() override {
        ASSERT_TRUE(peer.ok() && panel.ok() && monitor.ok());
        ASSERT_TRUE(capture.start()) << capture.output();
        ASSERT_TRUE(lock.start(support::programPath("PDTUMBLERIX")));
        ASSERT_TRUE(lock.waitFor(kListening, kPatience)) << lock.output();
        ASSERT_TRUE(monitor.waitFor("$3_Tumblerix/Tumblerix_modMain_Inst:RUNNING", kPatience));
        ASSERT_TRUE(support::waitUntilUdpBound(wire::kKeyPort, kPatience));
    }

    void send(const Bytes& d) { ASSERT_TRUE(sender.sendTo(wire::kPdPort, d)); }

    // Sends `d` once the lock has taken everything before it from its
    // socket, so that a burst of large datagrams never overflows it.
    void sendPaced(const Bytes& d) {
        const auto end = std::chrono::steady_clock::now() + kPatience;
        while (support::udpReceiveQueue(wire::kPdPort).value_or(0) > 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the lock stopped taking datagrams";
            std::this_thread::sleep_for(1ms);
        }
        send(d);
    }

    void sendAll(const std::vector<Bytes>& datagrams) {
        for (const auto& d : datagrams) {
            send(d);
        }
    }

    // Waits for a monitoring line holding `text` after the last one waited
    // for: the lock has handled everything sent before it.
    void awaitLine(const std::string& text) {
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
    void awaitHandled() {
        const auto end = std::chrono::steady_clock::now() + kPatience;
        while (support::udpReceiveQueue(wire::kPdPort).value_or(0) > 0) {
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
    std::vector<std::string> type(const std::string& keys) {
        for (char k : keys) {
            EXPECT_TRUE(panel.sendTo(wire::kKeyPort, std::string(1, k)));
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
    void overrunTheBudget() {
        for (uint8_t chid = 0; chid <= 32; ++chid) {
            sendPaced(datagram(0x03, chid, kTwoDatagramBegin));
        }
        for (uint8_t chid = 0; chid <= 32; ++chid) {
            sendPaced(datagram(0x23, chid, Bytes(100, 0x5A)));
        }
        awaitHandled();
    }

    // A session of everything the lock answers and shows: start-up, the
    // peer up, a status request of one datagram and one of three, a refused
    // END, a message ended unfinished by the next, reserved bits, a runt, keys to a lock, three
    // wrong codes and the WAIT, a module line sent from the peer's port.
    Session playSession() {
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
            peer.sendTo(wire::kMonitoringPort, std::string("$5_pdTumblerix~INFO/7 100:abc\n")));
        EXPECT_TRUE(monitor.waitFor("$5_", kPatience));
        s.lines = monitor.texts();
        return s;
    }

    ReadBack finish() {
        lock.kill();
        EXPECT_TRUE(capture.stop()) << capture.output();
        return readBack(file);
    }

    std::string file = scratch("pcapng");
    Capture capture;
    support::UdpEndpoint peer{wire::kPeerPort};
    support::UdpEndpoint panel{wire::kDisplayPort};
    support::DatagramRecorder monitor{wire::kMonitoringPort};
    support::UdpEndpoint sender;
    support::ChildProcess lock;
    size_t next_ = 0;
    size_t answers_ = 0;  // datagrams the lock sent the peer
};

// The same with frames cut to 128 bytes by the capture.
class CutDissector : public Dissector {
  protected:
    CutDissector() : Dissector({"-s", "128"}) {}
};

// Expert severities and groups as tshark prints them.
const std::string kError = "8388608", kWarning = "6291456";
const std::string kMalformed = "117440512", kReassemble = "100663296";

TEST_F(Dissector, DecodesTheStartUpAndTheAnswers) {
    const Session s = playSession();
    ReadBack r = finish();
    expectCleanlyDissected(r);
    if (HasFatalFailure()) {
        return;
    }
    // The start-up messages byte for byte, and every field of them.
    const auto fromLock = to(r, wire::kPeerPort);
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
    const auto toLock = to(r, wire::kPdPort);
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
    const auto toLock = to(r, wire::kPdPort);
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
                          r.contents[k]));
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
    const auto toLock = to(r, wire::kPdPort);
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
    for (const auto& f : to(r, wire::kPdPort)) {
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
    const auto keyFrames = to(r, wire::kKeyPort);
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
    for (const auto& f : to(r, wire::kDisplayPort)) {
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
    const auto logFrames = to(r, wire::kMonitoringPort);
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
            ASSERT_TRUE(sender.sendTo(wire::kKeyPort, key));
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
            ASSERT_TRUE(sender.sendTo(wire::kMonitoringPort, text));
            ASSERT_TRUE(sender.sendTo(wire::kDisplayPort, text));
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
    ASSERT_EQ(
        runTool(
            {"python3", kPcapTool, "ports", pcap, moved, std::to_string(wire::kPdPort) + "=5000",
             std::to_string(wire::kPeerPort) + "=5001", std::to_string(wire::kKeyPort) + "=7000",
             std::to_string(wire::kDisplayPort) + "=7001",
             std::to_string(wire::kMonitoringPort) + "=7421"},
            moved)
            .status,
        0);
    const std::map<std::string, std::vector<std::string>> ways = {
        {"Decode As",
         {"-d", "udp.port==5000,eli", "-d", "udp.port==5001,eli", "-d", "udp.port==7000,lockpanel",
          "-d", "udp.port==7001,lockpanel", "-d", "udp.port==7421,ecoalog", "-o",
          "eli.heuristic:FALSE"}},
        {"preferences",
         {"-o", "eli.udp.port:5000,5001", "-o", "lockpanel.udp.key_port:7000", "-o",
          "lockpanel.udp.display_port:7001", "-o", "ecoalog.udp.port:7421", "-o",
          "eli.heuristic:FALSE"}},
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
    ReadBack none = readBack(moved, {"-o", "eli.heuristic:FALSE"});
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
        "eli.fragment_header", "eli.message", "eli.fragments",   "eli.truncated",
        "eli.short_payload",   "eli.no_mark", "eli.reserved_set"};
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

}  // namespace

namespace {

// Skips every test where a program they run is not installed; what is
// missing is kept, for the exit status.
class NeedsTheCaptureTools : public ::testing::Environment {
  public:
    void SetUp() override {
        for (const char* tool : {"tshark", "dumpcap", "editcap", "python3"}) {
            if (!onPath(tool)) {
                missing = tool;
                GTEST_SKIP() << "skipped: " << tool
                             << " is not installed (Debian: apt-get install tshark python3)";
            }
        }
    }
    std::string missing;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto* tools = new NeedsTheCaptureTools;  // owned by the test framework
    ::testing::AddGlobalTestEnvironment(tools);
    const int status = RUN_ALL_TESTS();
    return tools->missing.empty() ? status : kSkip;
}
