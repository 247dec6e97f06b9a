// "Everything sent so far has been handled by the lock": the probe that a
// flood, a benchmark or a test takes before it reads the lock's memory, its
// counts or its lines.
//
// The lock's ELI socket is first waited empty (its receive queue, from
// /proc/net/udp). Then two status requests from logical platform 0 go to it
// on a slot (fragment platform and channel) that the traffic under test
// never uses, so that they never meet a message it left under assembly, and
// the probe waits for two more answers on the peer's port. The lock takes
// one datagram at a time and in order, so at most one answer can still be
// due to a datagram it took before; and status requests are always
// answered, logging nothing that a rate limit could hold back. A pair whose
// answers do not come (a datagram dropped) is sent again, up to the
// attempts allowed.
//
// Usage:
//   support::UdpEndpoint eli;                         // any port
//   support::RecorderOptions counting;
//   counting.countOnly = true;
//   support::DatagramRecorder peer(support::kPeerPort, counting);
//   support::HandledProbe probe{flood::kProbePlatform, flood::kProbeChannel};
//   if (support::awaitHandled(eli, peer, probe, &lock) != support::Handled::yes) ...
#pragma once

#include <chrono>
#include <cstdint>

#include "child_process.h"
#include "datagram_recorder.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

namespace support {

struct HandledProbe {
    uint8_t platform;  // the slot of the probe's requests: one the traffic never uses
    uint8_t channel;
    std::chrono::milliseconds drainTimeout{30000};  // for the lock's socket to empty
    std::chrono::milliseconds answerTimeout{5000};  // for a pair's answers
    int attempts = 3;                               // pairs sent before giving up
    uint16_t lockPort = support::kPdPort;           // the lock's ELI port
};

enum class Handled {
    yes,           // everything sent before has been handled
    notTaking,     // the socket did not empty in time, or the lock ended
    notAnswering,  // no pair was answered
};

// The refusal in words: "the lock stopped taking datagrams", "the lock
// stopped answering status requests"; "" for yes.
const char* describe(Handled outcome);

// What the probes cost: requests sent, and those of pairs never answered.
struct ProbeTally {
    uint64_t sent = 0;
    uint64_t lost = 0;
};

// Takes the probe: `sender` sends the requests, `answers` (recording or
// count-only, bound to the peer's port) counts what the lock sends back.
// With `lock`, gives up as soon as the program has ended. Adds to `tally`
// when one is given. Returns within drainTimeout plus attempts times
// answerTimeout.
Handled awaitHandled(const UdpEndpoint& sender, DatagramRecorder& answers,
                     const HandledProbe& probe, ChildProcess* lock = nullptr,
                     ProbeTally* tally = nullptr);

}  // namespace support
