// A flood of random key datagrams and the key queue draining after it.
#include "key_flood.h"

#include <cstdio>
#include <thread>

namespace flood {

using namespace std::chrono_literals;

bool keyFlood(Session& s) {
    const auto keyDrops = [] {
        return support::udpSocketState(support::kKeyPort).value_or(support::UdpSocketState{}).drops;
    };
    const uint64_t drops = keyDrops();
    const uint64_t shown = s.panel.size();
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < s.options.keys; ++i) {
        s.sendKey(s.traffic.key());
        if ((i & 0x3F) == 0x3F) {
            std::this_thread::sleep_for(1ms);  // room for the listener, not a pace
        }
    }
    const double took = seconds(Clock::now() - t0);
    // The queue drains: display texts stop for longer than the lock's
    // longest hold (the ten-second "WAIT").
    const auto quiet = support::kWait + 2s;
    const auto drainStart = Clock::now();
    while (Clock::now() - s.panel.lastArrival() < quiet || Clock::now() - drainStart < quiet) {
        if (Clock::now() - drainStart > 300s || !s.lockRuns()) {
            s.fail("the key queue did not drain");
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    std::printf(
        "  %llu key datagrams in %.1f s, %llu dropped by the kernel; %llu display texts; "
        "drained after %.1f s\n",
        static_cast<unsigned long long>(s.options.keys), took,
        static_cast<unsigned long long>(keyDrops() - drops),
        static_cast<unsigned long long>(s.panel.size() - shown),
        seconds(Clock::now() - drainStart));
    return true;
}

}  // namespace flood
