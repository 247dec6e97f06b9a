// The lock has handled everything sent to it.
#include "handled_probe.h"

#include <thread>

#include "eli_codec.h"

namespace support {

const char* describe(Handled outcome) {
    switch (outcome) {
        case Handled::yes:
            return "";
        case Handled::notTaking:
            return "the lock stopped taking datagrams";
        case Handled::notAnswering:
            return "the lock stopped answering status requests";
    }
    return "";
}

// The socket bound to `port` holds nothing, within the probe's drain
// time-out, while the lock runs.
static bool drained(uint16_t port, const HandledProbe& probe, ChildProcess* lock) {
    const auto end = std::chrono::steady_clock::now() + probe.drainTimeout;
    while (udpReceiveQueue(port).value_or(0) > 0) {
        if (std::chrono::steady_clock::now() > end || (lock != nullptr && !lock->running())) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

Handled awaitHandled(const UdpEndpoint& sender, DatagramRecorder& answers,
                     const HandledProbe& probe, ChildProcess* lock, ProbeTally* tally) {
    ProbeTally local;
    ProbeTally& count = tally != nullptr ? *tally : local;
    // The lock has taken everything (its socket empty), and every answer it
    // sent so far is counted (the answers' socket empty), before the
    // probe's own answers are waited for.
    if (!drained(probe.lockPort, probe, lock) || !drained(answers.port(), probe, lock)) {
        return Handled::notTaking;
    }
    const Bytes request = support::statusRequest(0);
    for (int attempt = 0; attempt < probe.attempts; ++attempt) {
        const size_t before = answers.size();
        for (int i = 0; i < 2; ++i) {
            uint16_t counter = 0;
            sender.sendTo(probe.lockPort, support::fragmentMessage(request, probe.platform,
                                                                   probe.channel, counter)[0]);
            ++count.sent;
        }
        if (answers.waitForCount(before + 2, probe.answerTimeout)) {
            return Handled::yes;
        }
        count.lost += 2;
        if (lock != nullptr && !lock->running()) {
            break;
        }
    }
    return Handled::notAnswering;
}

}  // namespace support
