// The harness of the dissector tests: a session of the real pdTumblerix
// captured on loopback with tools/wireshark/capture-session while the test
// plays the PF manager, the control panel and the monitoring endpoint; the
// capture read back with tshark and the plugin (tools/wireshark/tumblerix.lua)
// into one record of fields a frame; and the checks the cases share.
#ifndef TUMBLERIX_TESTS_WIRESHARK_DISSECTOR_FIXTURE_H
#define TUMBLERIX_TESTS_WIRESHARK_DISSECTOR_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "datagram_recorder.h"
#include "pd_test_peer.h"
#include "eli_codec.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

namespace dissector {

using namespace std::chrono_literals;
using pdtest::Bytes;

constexpr int kSkip = 77;  // ctest's SKIP_RETURN_CODE for these tests
constexpr auto kPatience = 30s;
extern const std::string kSource;
extern const std::string kPlugin;
extern const std::string kCaptureSession;
extern const std::string kPcapTool;
constexpr char kAggregator[] = "\x1e";  // between the occurrences of one field
constexpr uint32_t kSlice = support::kSlice;

// Expert severities and groups as tshark prints them.
extern const std::string kError, kWarning, kNote;
extern const std::string kMalformed, kReassemble, kSequence;

std::string readFile(const std::string& path);
bool onPath(const std::string& program);

// A file name in the test's own working directory (the build tree).
std::string scratch(const std::string& name);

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
                const std::string& home = "");

// tshark with the plugin and a home of its own: no plugin a user installed
// (it would register the protocols twice) and no preferences that change
// what tshark prints.
ToolRun tshark(const std::string& capture, const std::vector<std::string>& args,
               const std::string& stem);

// One capture by tools/wireshark/capture-session, written to `file`.
class Capture {
  public:
    Capture(std::string file, std::vector<std::string> options = {})
        : file_(std::move(file)), options_(std::move(options)) {}

    bool start();
    // What was sent is on the loopback interface already; the wait lets the
    // capture take it from its buffer before the interrupt ends it.
    bool stop();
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

// The capture through tshark and the plugin, both passes (so BEGIN and
// MIDDLE frames know the frame that completes their message), with `extra`
// options (preferences, Decode As).
ReadBack readBack(const std::string& capture, const std::vector<std::string>& extra = {});

// A datagram of a capture written from scratch, between two ports of
// 127.0.0.1.
struct Written {
    uint16_t from;
    uint16_t to;
    Bytes payload;
};

// A classic pcap of `datagrams` in order, named after `name` in the test's
// working directory; returns its file name.
std::string writeCapture(const std::string& name, const std::vector<Written>& datagrams);

// tshark -V of the capture with the plugin: the packet trees as text, an
// item's children (experts among them) indented beneath it.
std::string tree(const std::string& capture, const std::vector<std::string>& extra = {});

// The frames sent to `port`, in capture order.
std::vector<Frame> to(const ReadBack& r, uint16_t port);

std::vector<std::string> split(const std::string& joined);
std::string join(const std::vector<std::string>& parts);
bool contains(const std::string& s, const std::string& part);

// The one check: every field the row names has the value it gives.
void expectFrame(const Frame& frame, const Frame& expected, const std::string& what);

std::string hex(const Bytes& bytes);

// Every line the lock's reassembly can log, read from the lock's sources:
// the texts of its "reassemble ERROR - ..." constants, without the newline.
std::set<std::string> lockRefusalTexts();

// The texts between backticks in `line`, in order.
std::vector<std::string> quotedCode(const std::string& line);

// The reassembly refusals the plugin flagged on frames to the lock, in
// capture order.
std::vector<std::string> flagged(const ReadBack& r);

// The plugin flagged what the lock refused, datagram for datagram, as far
// as the lock's rate limit lets the lock say (each of the plugin's first
// flags of a kind is the lock's next line; past the burst, each line the lock
// logged is the flag after as many unlogged ones as it counted). At the
// first difference, says where.
void expectFlaggedAsLogged(const ReadBack& r);

// No frame made the plugin fail, and it took every frame the lock's ports
// saw.
void expectCleanlyDissected(const ReadBack& r);

// The fragment header of a datagram to the lock, then its content.
Bytes datagram(uint8_t byte0, uint8_t chid, const Bytes& content, uint16_t counter = 0);

// An ELI message of `size` bytes announcing `announced` bytes of payload.
Bytes announcing(uint32_t size, uint32_t announced, uint8_t mark0 = 0x0A, uint8_t mark1 = 0xEC);

// The BEGIN of a message of two datagrams, 100 bytes in its END.
extern const Bytes kTwoDatagramBegin;

// What a session played by Dissector::playSession sent and saw.
struct Session {
    std::vector<Bytes> startup;      // the lock's first two datagrams to the peer
    Bytes big;                       // the status request of three datagrams
    std::string keys;                // typed on the panel, in order
    std::vector<std::string> shown;  // display texts the panel got, in order
    std::vector<std::string> lines;  // monitoring lines the endpoint got, in order
};

// The lock running, the capture started and the ports of the peer, the
// panel and the monitoring endpoint held; each case sends, then finish()
// reads the capture back.
class Dissector : public ::testing::Test {
  protected:
    explicit Dissector(std::vector<std::string> captureOptions = {})
        : capture(file, std::move(captureOptions)) {}

    void SetUp() override;

    void send(const Bytes& d);
    // Sends `d` once the lock has taken everything before it from its
    // socket, so that a burst of large datagrams never overflows it.
    void sendPaced(const Bytes& d);
    void sendAll(const std::vector<Bytes>& datagrams);
    // Waits for a monitoring line holding `text` after the last one waited
    // for: the lock has handled everything sent before it.
    void awaitLine(const std::string& text);
    // Everything sent to the lock so far has been handled, and its lines are
    // out.
    void awaitHandled();
    // Keys typed on the panel, one datagram each; the display texts the
    // panel got meanwhile.
    std::vector<std::string> type(const std::string& keys);
    // 33 BEGINs of messages of two datagrams on platform 3, channels 0 to
    // 32, one more than the lock assembles at once: the last drops the
    // first's message. Then the ENDs of all 33.
    void overrunTheBudget();
    // A session of everything the lock answers and shows: start-up, the
    // peer up, a status request of one datagram and one of three, a refused
    // END, a message ended unfinished by the next, reserved bits, a runt,
    // keys to a lock, three wrong codes and the WAIT, a module line sent
    // from the peer's port.
    Session playSession();
    ReadBack finish();

    std::string file = scratch("pcapng");
    Capture capture;
    support::UdpEndpoint peer{support::kPeerPort};
    support::UdpEndpoint panel{support::kDisplayPort};
    support::DatagramRecorder monitor{support::kMonitoringPort};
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

// Skips every test where a program they run is not installed; what is
// missing is kept, for the exit status.
class NeedsTheCaptureTools : public ::testing::Environment {
  public:
    void SetUp() override;
    std::string missing;
};

}  // namespace dissector

#endif  // TUMBLERIX_TESTS_WIRESHARK_DISSECTOR_FIXTURE_H
