// The Wireshark dissectors (tools/wireshark/tumblerix.lua) on captures of the
// real pdTumblerix: each test captures loopback with tools/capture-session
// while it plays the PF manager, the control panel and the monitoring
// endpoint, then reads the capture back with tshark and the plugin and
// checks the decoded fields frame by frame. Exits with status 77 (a skip)
// where tshark is not installed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
#include "udp_endpoint.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using pdtest::Bytes;

constexpr int kSkip = 77;  // ctest's SKIP_RETURN_CODE for these tests
constexpr auto kPatience = 30s;
const std::string kSource = TUMBLERIX_SOURCE_DIR;
const std::string kPlugin = kSource + "/tools/wireshark/tumblerix.lua";
const std::string kListening = "Listening for the control panel...";
const char kAggregator[] = "\x1e";  // between the occurrences of one field

// Runs `argv` to its end with standard output and error into files, with
// HOME set to `home`; its exit status, or -1.
int run(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
        const std::string& home) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> env = {"HOME=" + home};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("HOME=", 0) != 0) {
            env.emplace_back(*e);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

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

// One capture of loopback by tools/capture-session, written to `file`.
class Capture {
  public:
    explicit Capture(std::string file) : file_(std::move(file)) {}

    bool start() {
        std::remove(file_.c_str());
        return process_.start(kSource + "/tools/capture-session", {file_}) &&
               process_.waitFor("File: ", kPatience);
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
    test::ChildProcess process_;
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
    "udp.dstport",
    "udp.payload",
    "_ws.col.Info",
    "_ws.expert.message",
    "eli.platform",
    "eli.part",
    "eli.channel",
    "eli.counter",
    "eli.mark",
    "eli.version",
    "eli.domain",
    "eli.lp",
    "eli.id",
    "eli.payload_size",
    "eli.seq",
    "eli.status",
    "eli.deployment",
    "eli.euid",
    "eli.fragment",
    "eli.reassembled_in",
    "eli.dropped_in",
    "lockpanel.key",
    "lockpanel.meaning",
    "lockpanel.display",
    "ecoalog.kind",
    "ecoalog.instance",
    "ecoalog.state",
    "ecoalog.tag",
    "ecoalog.level",
    "ecoalog.seconds",
    "ecoalog.nanoseconds",
    "ecoalog.text",
};

// The capture through tshark and the plugin, both passes (so BEGIN and
// MIDDLE frames know the frame that completes their message).
ReadBack readBack(const std::string& capture) {
    std::vector<std::string> argv = {"tshark",
                                     "-n",
                                     "-2",
                                     "-X",
                                     "lua_script:" + kPlugin,
                                     "-r",
                                     capture,
                                     "-T",
                                     "fields",
                                     "-E",
                                     "occurrence=a",
                                     "-E",
                                     std::string("aggregator=") + kAggregator};
    for (const auto& field : kFields) {
        argv.push_back("-e");
        argv.push_back(field);
    }
    ReadBack r;
    const std::string out = capture + ".fields", err = capture + ".errors";
    // A home of its own: no plugin a user installed (it would register the
    // protocols twice) and no preferences that change what tshark prints.
    char cwd[4096];
    const std::string home =
        std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + capture + ".home";
    mkdir(home.c_str(), 0755);
    int status = run(argv, out, err, home);
    r.errors = readFile(err);
    if (status != 0) {
        r.errors += "tshark exit status " + std::to_string(status);
    }
    std::istringstream lines(readFile(out));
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

// The reassembly refusals the plugin flagged on frames to the lock, in
// capture order.
std::vector<std::string> flagged(const ReadBack& r) {
    std::vector<std::string> out;
    for (const auto& f : to(r, 60000)) {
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
    for (const auto& f : to(r, 60421)) {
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
        {"60000", "eli"},      {"60001", "eli"},     {"9000", "lockpanel"},
        {"9001", "lockpanel"}, {"60421", "ecoalog"},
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

constexpr uint32_t kSlice = 65503;

class Dissector : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok() && panel.ok() && monitor.ok());
        ASSERT_TRUE(capture.start()) << capture.output();
        ASSERT_TRUE(lock.start(test::programPath("PDTUMBLERIX")));
        ASSERT_TRUE(lock.waitFor(kListening, kPatience)) << lock.output();
        ASSERT_TRUE(monitor.waitFor("$3_Tumblerix/Tumblerix_modMain_Inst:RUNNING", kPatience));
        ASSERT_TRUE(test::waitUntilUdpBound(9000, kPatience));
    }

    void send(const Bytes& d) { ASSERT_TRUE(sender.sendTo(60000, d)); }

    // Waits for a monitoring line holding `text` after the last one waited
    // for: the lock has handled everything sent before it.
    void awaitLine(const std::string& text) {
        auto at = monitor.waitFor(text, kPatience, next_);
        ASSERT_TRUE(at) << "no monitoring line with \"" << text << "\"";
        next_ = *at + 1;
        lock.collect(0ms);  // keeps the console from filling up
    }

    // Everything sent to the lock so far has been handled, and its lines are
    // out: its socket is empty, then of two status requests from the peer PD
    // sent behind the rest at least one is answered. (The lock takes one
    // datagram at a time, so at most one answer can still be due to a
    // datagram it took before; status requests are always answered, and
    // their handling logs nothing that a rate limit could hold back.)
    void awaitHandled() {
        const auto end = std::chrono::steady_clock::now() + kPatience;
        while (test::udpReceiveQueue(60000).value_or(0) > 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the lock stopped taking datagrams";
            std::this_thread::sleep_for(1ms);
        }
        while (peer.receive(0ms)) {
            ++answers_;
        }
        const size_t before = answers_;
        for (int i = 0; i < 2; ++i) {
            for (const auto& d : pdtest::fragments(pdtest::eliMessage(0, 2, {}),
                                                   flood::kProbePlatform, flood::kProbeChannel)) {
                send(d);
            }
        }
        while (answers_ < before + 2) {
            ASSERT_TRUE(peer.receive(kPatience)) << "a status request was not answered";
            ++answers_;
        }
        lock.collect(0ms);  // keeps the console from filling up
    }

    ReadBack finish() {
        lock.kill();
        EXPECT_TRUE(capture.stop()) << capture.output();
        return readBack(file);
    }

    std::string file = scratch("pcapng");
    Capture capture{file};
    test::UdpEndpoint peer{60001};
    test::UdpEndpoint panel{9001};
    test::DatagramRecorder monitor{60421};
    test::UdpEndpoint sender;
    test::UdpEndpoint another;  // a second socket on the same host
    test::ChildProcess lock;
    size_t next_ = 0;
    size_t answers_ = 0;  // datagrams the lock sent the peer
};

TEST_F(Dissector, DecodesASessionWithTheRealLock) {
    // Start-up: status down, then up, before the lock listens for the panel.
    std::vector<Bytes> startup;
    for (int i = 0; i < 2; ++i) {
        auto d = peer.receive(kPatience);
        ASSERT_TRUE(d);
        startup.push_back(d->data);
    }
    // The peer comes up and asks for the status: one answer each.
    for (const auto& d : pdtest::fragments(pdtest::statusMessage(0, 1))) {
        send(d);
    }
    ASSERT_TRUE(peer.receive(kPatience));
    for (const auto& d : pdtest::fragments(pdtest::eliMessage(0, 2, {}))) {
        send(d);
    }
    ASSERT_TRUE(peer.receive(kPatience));
    // A status request of three datagrams on platform 0, channel 1, answered.
    const Bytes big = pdtest::eliMessage(0, 2, Bytes(2 * kSlice + 100 - 20, 0x11));
    auto bigDatagrams = pdtest::fragments(big, 0, 1, 40);
    ASSERT_EQ(bigDatagrams.size(), 3u);
    for (const auto& d : bigDatagrams) {
        send(d);
    }
    ASSERT_TRUE(peer.receive(kPatience));

    // Every refusal of the lock's reassembly, each case on a slot of its own
    // (platform 2, channel 10 onward): the datagrams, and the lines the lock
    // logs for the last of them.
    const Bytes full = announcing(kSlice, kSlice + 100 - 20);  // BEGIN of a message of 2 datagrams
    struct Refusal {
        const char* what;
        std::vector<Bytes> contents;  // content of each datagram behind its header
        std::vector<uint8_t> parts;
        std::vector<std::string> lines;
        bool drops = false;        // the last datagram ends the message its first began
        bool fromAnother = false;  // the last datagram comes from another socket
    };
    const std::vector<Refusal> refusals = {
        {"BEGIN-END shorter than an ELI header",
         {Bytes(10, 0)},
         {0x30},
         {"reassemble ERROR - BEGIN-END message shorter than the 20-byte ELI header"}},
        {"BEGIN-END without mark",
         {announcing(28, 8, 0xEC, 0x0A)},
         {0x30},
         {"reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)"}},
        {"BEGIN-END announcing 65503 bytes",
         {announcing(20, kSlice)},
         {0x30},
         {"reassemble ERROR -  received a BEGIN-END message with payload size > 65503"}},
        {"BEGIN-END of another size than announced",
         {announcing(27, 8)},
         {0x30},
         {"reassemble ERROR -  message size received is not the same as ELI Header payload "
          "size"}},
        {"BEGIN without mark",
         {announcing(kSlice, 2 * kSlice, 0xEC, 0x0A)},
         {0x00},
         {"reassemble ERROR - incorrect message format (no ECOA mark in ELI header)"}},
        {"BEGIN not of full size",
         {announcing(100, 2 * kSlice)},
         {0x00},
         {"reassemble ERROR - received a BEGIN message not of full size (65503)"}},
        {"BEGIN announcing more than 327515 bytes",
         {announcing(kSlice, 5 * kSlice - 19)},
         {0x00},
         {"reassemble ERROR - BEGIN message announces more than 327515 bytes"}},
        {"BEGIN announcing less than it carries",
         {announcing(kSlice, 100)},
         {0x00},
         {"reassemble ERROR - BEGIN message announces fewer bytes than it carries"}},
        {"MIDDLE before BEGIN",
         {Bytes(kSlice, 0)},
         {0x10},
         {"reassemble ERROR - MIDDLE received before BEGIN"}},
        {"MIDDLE not of full size",
         {full, Bytes(10, 0)},
         {0x00, 0x10},
         {"reassemble ERROR - received a MIDDLE message not of full size (65503)"}},
        {"MIDDLE past the announced size",
         {full, Bytes(kSlice, 0)},
         {0x00, 0x10},
         {"reassemble ERROR - MIDDLE message goes past the announced size"},
         true},
        {"END before BEGIN",
         {Bytes(5, 0)},
         {0x20},
         {"reassemble ERROR - END received before BEGIN"}},
        {"END one byte short",
         {full, Bytes(99, 0)},
         {0x00, 0x20},
         {"reassemble ERROR - Total assembled size does not match expected payload size"},
         true},
        {"END from another socket on a slot assembling",
         {full, Bytes(100, 0)},
         {0x00, 0x20},
         {"reassemble ERROR - END received before BEGIN"},
         false,
         true},
        {"BEGIN-END on a slot still assembling",
         {full, pdtest::eliMessage(0, 3, pdtest::word(7))},
         {0x00, 0x30},
         {"reassemble ERROR - received a 2nd message from same sender without completing 1st!"},
         true},
        {"second BEGIN without mark",
         {full, announcing(kSlice, 2 * kSlice, 0x00, 0x00)},
         {0x00, 0x00},
         {"reassemble ERROR - received a 2nd message from same sender without completing 1st!",
          "reassemble ERROR - incorrect message format (no ECOA mark in ELI header)"},
         true},
    };
    for (size_t i = 0; i < refusals.size(); ++i) {
        const auto& r = refusals[i];
        for (size_t k = 0; k < r.contents.size(); ++k) {
            const Bytes d = datagram(static_cast<uint8_t>(r.parts[k] | 2),
                                     static_cast<uint8_t>(10 + i), r.contents[k]);
            if (r.fromAnother && k + 1 == r.contents.size()) {
                ASSERT_TRUE(another.sendTo(60000, d));
            } else {
                send(d);
            }
        }
        awaitLine(r.lines.back());
    }
    send({0x31, 0x01});  // shorter than a fragment header
    awaitLine("reassemble ERROR - datagram shorter than the 4-byte fragment header");

    // The panel: digits, an ignored key, reset, four digits and a lower-case lock.
    const std::string keys = "12xR1234l";
    for (char k : keys) {
        ASSERT_TRUE(panel.sendTo(9000, std::string(1, k)));
        std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> shown;
    for (auto& d : panel.drain(2s)) {
        shown.push_back(d.text());
    }
    ASSERT_GE(shown.size(), 7u);
    // A module line, as the lock's module would send it.
    ASSERT_TRUE(sender.sendTo(60421, std::string("$5_pdTumblerix~INFO/7 100:abc\n")));
    ASSERT_TRUE(monitor.waitFor("$5_", kPatience));
    const auto lines = monitor.texts();

    ReadBack r = finish();
    expectCleanlyDissected(r);
    if (HasFatalFailure()) {
        return;
    }

    // The start-up messages byte for byte, and every field of them.
    const auto fromLock = to(r, 60001);
    ASSERT_GE(fromLock.size(), 5u);
    for (int i = 0; i < 2; ++i) {
        const std::string s = std::to_string(i);
        expectFrame(
            fromLock[i],
            {{"udp.payload", hex(startup[i])},
             {"eli.platform", "1"},
             {"eli.part", "BEGIN-END"},
             {"eli.channel", "1"},
             {"eli.counter", s},
             {"eli.mark", "0xec0a"},
             {"eli.version", "2"},
             {"eli.domain", "2"},
             {"eli.lp", "1"},
             {"eli.id", "1"},
             {"eli.payload_size", "8"},
             {"eli.seq", "0"},
             {"eli.status", s},
             {"eli.deployment", "0x0bb986b3"},
             {"_ws.col.Info", "32 bytes BEGIN-END plid 1 chid 1 counter " + s +
                                  " | ELI v2 lp 1 seq 0 payload 8: platform status: status " + s +
                                  (i == 0 ? " (down)" : " (up)") + ", deploymentID 0x0BB986B3"}},
            "start-up status " + s);
    }
    for (uint8_t i = 0; i < 2; ++i) {
        EXPECT_EQ(hex(startup[i]),
                  hex(pdtest::concat({0x31, 0x01, i, 0x00}, pdtest::pdStatusMessage(i))));
    }

    // What the peer sent, then the lock's three answers: to PD 0 coming up,
    // to the status request, to the request of three datagrams.
    const auto toLock = to(r, 60000);
    ASSERT_GE(toLock.size(), 5u);
    expectFrame(toLock[0],
                {{"eli.lp", "0"}, {"eli.id", "1"}, {"eli.status", "1"}, {"_ws.expert.message", ""}},
                "the peer up");
    expectFrame(toLock[1],
                {{"eli.id", "2"},
                 {"eli.payload_size", "0"},
                 {"_ws.col.Info",
                  "24 bytes BEGIN-END plid 0 chid 1 counter 0 | ELI v2 lp 0 seq 0 "
                  "payload 0: status request"}},
                "status request");
    for (int i = 2; i < 5; ++i) {
        expectFrame(fromLock[i],
                    {{"eli.part", "BEGIN-END"},
                     {"eli.id", "1"},
                     {"eli.status", "1"},
                     {"eli.counter", std::to_string(i)}},
                    "answer " + std::to_string(i - 1));
    }

    // The three datagrams: the whole message once, on the END, which links
    // all three; BEGIN and MIDDLE show their fragment header only.
    const std::string b = toLock[2].at("frame.number"), m = toLock[3].at("frame.number"),
                      e = toLock[4].at("frame.number");
    const Frame headerOnly = {{"eli.mark", ""},
                              {"eli.id", ""},
                              {"eli.payload_size", ""},
                              {"eli.reassembled_in", e},
                              {"_ws.expert.message", ""}};
    expectFrame(toLock[2], headerOnly, "BEGIN");
    expectFrame(toLock[2],
                {{"eli.part", "BEGIN"},
                 {"eli.platform", "0"},
                 {"eli.channel", "1"},
                 {"eli.counter", "40"},
                 {"_ws.col.Info",
                  "65507 bytes BEGIN plid 0 chid 1 counter 40 assembling 65503 of 131106 bytes"}},
                "BEGIN");
    expectFrame(toLock[3], headerOnly, "MIDDLE");
    expectFrame(toLock[3], {{"eli.part", "MIDDLE"}, {"eli.counter", "41"}}, "MIDDLE");
    expectFrame(toLock[4],
                {{"eli.part", "END"},
                 {"eli.counter", "42"},
                 {"eli.fragment", join({b, m, e})},
                 {"eli.id", "2"},
                 {"eli.payload_size", std::to_string(big.size() - 20)},
                 {"_ws.col.Info",
                  "104 bytes END plid 0 chid 1 counter 42 reassembled 131106 bytes "
                  "| ELI v2 lp 0 seq 0 payload 131086: status request"}},
                "END");
    size_t whole = std::count_if(r.frames.begin(), r.frames.end(), [](const Frame& f) {
        return f.at("eli.payload_size") == "131086";
    });
    EXPECT_EQ(whole, 1u) << "the message of three datagrams is shown once";

    // Each refused datagram flagged with the lock's own words, in the order
    // the lock logged them.
    size_t at = 5;
    for (size_t i = 0; i < refusals.size(); ++i) {
        const auto& row = refusals[i];
        at += row.contents.size();
        ASSERT_LE(at, toLock.size());
        expectFrame(toLock[at - 1],
                    {{"eli.platform", "2"},
                     {"eli.channel", std::to_string(10 + i)},
                     {"_ws.expert.message", join(row.lines)}},
                    row.what);
        if (row.contents.size() == 2) {
            expectFrame(toLock[at - 2],
                        {{"eli.dropped_in", row.drops ? toLock[at - 1].at("frame.number") : ""}},
                        std::string(row.what) + ", its BEGIN");
        }
    }
    ASSERT_LT(at, toLock.size());
    expectFrame(
        toLock[at],
        {{"eli.part", ""},
         {"_ws.expert.message",
          "reassemble ERROR - datagram shorter than the 4-byte fragment header"},
         {"_ws.col.Info", "2 bytes refused: datagram shorter than the 4-byte fragment header"}},
        "runt");
    expectFlaggedAsLogged(r);

    // The panel's keys, and the display texts exactly as the panel got them.
    const auto keyFrames = to(r, 9000);
    ASSERT_EQ(keyFrames.size(), keys.size());
    const std::map<char, std::string> meaning = {{'x', "ignored"}, {'R', "reset"}, {'l', "lock"}};
    for (size_t i = 0; i < keys.size(); ++i) {
        const char k = keys[i];
        const std::string means = meaning.count(k) ? meaning.at(k) : "digit";
        expectFrame(keyFrames[i],
                    {{"lockpanel.key", std::string(1, k)},
                     {"lockpanel.meaning", means},
                     {"_ws.col.Info", "key '" + std::string(1, k) + "' (" + means + ")"}},
                    "key");
    }
    std::vector<std::string> displayed;
    for (const auto& f : to(r, 9001)) {
        displayed.push_back(f.at("lockpanel.display"));
        EXPECT_EQ(f.at("_ws.col.Info"), "display \"" + f.at("lockpanel.display") + "\"");
    }
    EXPECT_EQ(displayed, shown);
    EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 7),
              (std::vector<std::string>{"---1", "--12", "----", "---1", "--12", "-123", "1234"}));

    // Monitoring: each line's fields put together give the line again.
    const auto logFrames = to(r, 60421);
    ASSERT_EQ(logFrames.size(), lines.size());
    std::set<std::string> kinds;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Frame& f = logFrames[i];
        const std::string kind = f.at("ecoalog.kind");
        kinds.insert(kind);
        std::string line = "$" + kind + "_";
        if (kind == "3") {
            line += f.at("ecoalog.instance") + ":" + f.at("ecoalog.state");
        } else {
            line += f.at("ecoalog.tag") + "~" + f.at("ecoalog.level") + "/" +
                    f.at("ecoalog.seconds") + " " + f.at("ecoalog.nanoseconds") + ":" +
                    f.at("ecoalog.text");
        }
        std::string sent = lines[i];
        if (!sent.empty() && sent.back() == '\n') {
            sent.pop_back();  // the text field does not hold the final newline
        }
        EXPECT_EQ(line, sent) << "frame " << f.at("frame.number");
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"3", "4", "5"}));
    const Frame running = {
        {"ecoalog.kind", "3"},
        {"ecoalog.instance", "Tumblerix/Tumblerix_modMain_Inst"},
        {"ecoalog.state", "RUNNING"},
        {"_ws.col.Info", "[state]     Tumblerix/Tumblerix_modMain_Inst:RUNNING"}};
    auto isRunning = [](const Frame& f) { return f.at("ecoalog.state") == "RUNNING"; };
    auto found = std::find_if(logFrames.begin(), logFrames.end(), isRunning);
    ASSERT_NE(found, logFrames.end());
    expectFrame(*found, running, "module running");
    auto up = std::find_if(logFrames.begin(), logFrames.end(),
                           [](const Frame& f) { return f.at("ecoalog.text") == "PD 0 is now up"; });
    ASSERT_NE(up, logFrames.end());
    expectFrame(
        *up, {{"ecoalog.kind", "4"}, {"ecoalog.tag", "pdTumblerix"}, {"ecoalog.level", "Level1"}},
        "PD 0 up");
    char ns[16];
    std::snprintf(ns, sizeof ns, "%09ld", std::stol(up->at("ecoalog.nanoseconds")));
    EXPECT_EQ(up->at("_ws.col.Info"), "[container] " + up->at("ecoalog.seconds") + "." + ns +
                                          " pdTumblerix Level1: PD 0 is now up");
    expectFrame(logFrames.back(),
                {{"ecoalog.kind", "5"},
                 {"ecoalog.tag", "pdTumblerix"},
                 {"ecoalog.level", "INFO"},
                 {"ecoalog.seconds", "7"},
                 {"ecoalog.nanoseconds", "100"},
                 {"ecoalog.text", "abc"},
                 {"_ws.col.Info", "[module]    7.000000100 pdTumblerix INFO: abc"}},
                "module line");
}

// The flood tool's traffic: every malformed fragment kind, hostile sizes
// and random bytes, at a pace the lock keeps up with. The plugin must read
// all of it without an error and flag what the lock refused, datagram for
// datagram, wherever the lock's rate limit lets it log.
TEST_F(Dissector, ReadsHostileTrafficAsTheLockDoes) {
    flood::Traffic traffic(14);
    std::set<flood::Kind> seen;
    constexpr size_t kKinds = static_cast<size_t>(flood::Kind::Count);
    for (int n = 0; n < 4000 && (seen.size() < kKinds || n < 300); ++n) {
        std::vector<flood::Bytes> out;
        seen.insert(traffic.next(out));
        for (const auto& d : out) {
            send(d);
        }
        awaitHandled();
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_EQ(seen.size(), kKinds);
    // Random keys, and display texts and monitoring lines that are not what
    // the lock sends: lines cut short at every field, numbers out of range,
    // control characters, random bytes.
    for (int n = 0; n < 100; ++n) {
        auto key = traffic.key();
        if (!key.empty()) {
            ASSERT_TRUE(sender.sendTo(9000, key));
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
            ASSERT_TRUE(sender.sendTo(60421, text));
            ASSERT_TRUE(sender.sendTo(9001, text));
        }
    }
    ReadBack r = finish();
    expectCleanlyDissected(r);
    expectFlaggedAsLogged(r);
    auto refused = flagged(r);
    // Every kind of refusal came, so every branch of the plugin's reassembly ran.
    EXPECT_EQ(std::set<std::string>(refused.begin(), refused.end()).size(), 15u);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!onPath("tshark") || !onPath("dumpcap")) {
        std::printf("skipped: tshark is not installed (Debian: apt-get install tshark)\n");
        return kSkip;
    }
    return RUN_ALL_TESTS();
}
