// One pdTumblerix under flood and what the tool plays around it: its PF
// manager (60001), its monitoring endpoint (60421) and its control panel
// (keys to 9000, display texts from 9001), each a count-only listener, and
// the senders of the hostile traffic. The phases of the flood all work on
// one session: they send through it, paced, take its probe, read the
// lock's memory, and note their failures in it.
//
// Pacing: after every window of about 192 KB of datagrams the session waits
// until the lock's socket holds at most one window (its receive queue, from
// /proc/net/udp): at most two windows are in flight, which the lock's
// receive buffer holds even at the smallest system limit (425984 bytes), and
// the flood goes no faster than the lock can take it. (The log lines of the
// lock cannot pace it: lines caused by received datagrams are rate-limited.)
//
// Runs in a network namespace of its own (cmake/isolated), as it binds the
// system's fixed ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "datagram_recorder.h"
#include "flood_traffic.h"
#include "handled_probe.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

namespace flood {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string program;
    uint64_t datagrams = 1000000;
    uint64_t keys = 100000;
    uint64_t seed = 1;
    int maxSeconds = 900;
    double slackMiB = 64;    // allocator, thread stacks, sanitizer quarantine
    int oneCpuSeconds = 12;  // the flood on one CPU; 0: none
    int oneCpu = -1;         // its CPU; -1: the last this tool may use
    bool oneCpuOnly = false;
};

// The receive buffer every socket of the tool asks of the kernel: room for
// the answers to a flood.
constexpr int kListenerBuffer = 4 << 20;
// The monitoring line that says the lock's module runs.
constexpr const char* kRunningLine = "Tumblerix_modMain_Inst:RUNNING";

// For the figures printed: a duration in seconds, bytes in MiB.
double seconds(Clock::duration d);
constexpr double kMiB = 1024.0 * 1024.0;

// Count-only listener options, with the marks to note.
support::RecorderOptions listening(std::vector<std::string> marks = {});

class Session {
  public:
    explicit Session(const Options& options);

    // Binds the ports, starts the lock with its console read in the
    // background, waits for it to come up (RUNNING and two status messages)
    // and takes the probe. False, with the failure noted, when any of it
    // does not happen.
    bool setUp();

    // Kills the lock and starts a fresh one whose console is a pipe nobody
    // reads. False, with the failure noted, when it cannot be started.
    bool restartWithConsoleUnread();

    // Sends the datagrams to the lock's ELI port, paced by windows (above),
    // counting them. False, with the failure noted, when a send fails or the
    // lock stops taking them.
    bool sendAll(const std::vector<support::Bytes>& datagrams);

    // Everything sent so far has been handled (support::awaitHandled, on the
    // slot the traffic leaves alone); a new window begins. False, with the
    // failure noted, when it has not.
    bool probe();

    // A status request from the peer PD in one datagram on the probe's slot.
    void sendStatusRequest();
    // One datagram to the key port.
    bool sendKey(const support::Bytes& key);

    // True while the lock runs; the first time it does not, says how it
    // ended on stderr.
    bool lockRuns();
    // The lock's resident memory now and at its peak, in MiB; -1 when gone.
    double residentMiB() const;
    double peakMiB() const;

    // Notes a failure and prints it ("FAILED: ...").
    void fail(const std::string& why);
    bool failed() const { return !failures_.empty(); }
    // False, with the failure noted, once the run has taken longer than
    // --max-seconds.
    bool timeLeft();

    // Prints the tallies of the run ("datagrams by kind", "totals").
    void printTotals();
    // The console of the first lock, the one read: its lines and its tail.
    support::ConsoleSummary console();

    const Options& options;
    Traffic traffic;
    std::map<Kind, uint64_t> kinds;  // cases sent, by kind
    uint64_t sent = 0, sentBytes = 0;
    support::UdpEndpoint keySender{0, kListenerBuffer};
    support::DatagramRecorder monitor{support::kMonitoringPort, listening({kRunningLine})};
    support::DatagramRecorder peer{support::kPeerPort, listening()};
    support::DatagramRecorder panel{support::kDisplayPort, listening()};
    support::ChildProcess lock;

  private:
    bool drainedTo(uint64_t bytes, std::chrono::seconds timeout);

    const Clock::time_point start_ = Clock::now();
    support::UdpEndpoint eli_{0, kListenerBuffer};
    support::ProbeTally probes_;
    size_t window_ = 0;
    bool endReported_ = false;
    bool restarted_ = false;
    support::ConsoleSummary readConsole_;  // the first lock's, once it is gone
    std::vector<std::string> failures_;
};

}  // namespace flood
