// Two rounds of hostile ELI traffic and the memory they leave behind.
#include "eli_rounds.h"

#include <cstdio>

namespace flood {

namespace {

uint64_t eliDrops() {
    return support::udpSocketState(support::kPdPort).value_or(support::UdpSocketState{}).drops;
}

// `count` datagrams of hostile traffic; with `zeroLength`, three empty
// datagrams among them (each dropped with a line).
bool round(Session& s, uint64_t count, bool zeroLength) {
    const uint64_t first = s.sent;
    const uint64_t firstBytes = s.sentBytes;
    const uint64_t drops = eliDrops();
    const auto t0 = Clock::now();
    int empties = zeroLength ? 3 : 0;
    std::vector<Bytes> datagrams;
    while (s.sent - first < count) {
        // With a count of 500000 the empties go out once 125000, 250000 and 375000 datagrams are
        // sent. They draw no random numbers, so the seeded sequence stays the same.
        if (empties > 0 && s.sent - first >= count * static_cast<uint64_t>(4 - empties) / 4) {
            --empties;
            if (!s.sendAll({Bytes{}})) {
                return false;
            }
        }
        datagrams.clear();
        ++s.kinds[s.traffic.next(datagrams)];
        if (!s.sendAll(datagrams) || ((s.sent & 0xFFF) == 0 && !s.timeLeft())) {
            return false;
        }
    }
    // The probe must come before the clock is read: until then datagrams may still be queued, and
    // the rate would count them as handled.
    if (!s.probe()) {
        return false;
    }
    const double took = seconds(Clock::now() - t0);
    const uint64_t dropped = eliDrops() - drops;
    const uint64_t n = s.sent - first;
    std::printf(
        "  %llu datagrams (%.0f MiB) in %.1f s: %.0f datagrams/s handled, %llu dropped by the "
        "kernel; RSS %.1f MiB\n",
        static_cast<unsigned long long>(n), static_cast<double>(s.sentBytes - firstBytes) / kMiB,
        took, static_cast<double>(n - dropped) / took, static_cast<unsigned long long>(dropped),
        s.residentMiB());
    return true;
}

}  // namespace

bool eliRounds(Session& s) {
    const uint64_t half = s.options.datagrams / 2;
    double rssRound[2] = {0, 0};
    for (int r = 0; r < 2; ++r) {
        s.traffic = Traffic(s.options.seed);
        std::printf("ELI round %d:\n", r + 1);
        if (!round(s, r == 0 ? half : s.options.datagrams - half, r == 0)) {
            return false;
        }
        rssRound[r] = s.residentMiB();
    }
    std::printf("  second round grew RSS by %.1f MiB\n", rssRound[1] - rssRound[0]);
    if (rssRound[1] - rssRound[0] > s.options.slackMiB) {
        s.fail("the second round of the same traffic grew memory");
    }
    return true;
}

}  // namespace flood
