// pdTumblerix under ELI load: the answers it gives a peer asking at full
// rate, and its keys while a flood of status requests hits port 60000.
#pragma once

#include <string>

#include "cpu_placement.h"

namespace bench {

// Status requests the peer keeps unanswered at full rate.
constexpr int kInFlight = 16;

// The peer's full rate to `path` (with `argument`), started in a network
// namespace of its own on this process's CPU, the peer on `peerCpu`:
// answers per second, or -1 when the program never answered. A line on
// standard error says what was found.
double peerRate(const std::string& path, const std::string& argument, int peerCpu);

// Keys to pdTumblerix idle and while port 60000 is flooded, from the lock's
// CPU and from another one; -1 for what was not measured.
struct FloodedKeys {
    double idleP99 = -1;
    struct Flooded {
        double p99 = -1, worst = -1;
        int lost = -1;
    } sameCpu, otherCpu;
};

// Measures them on `pdTumblerix` in a network namespace of its own, with
// the panel on the placement's peer CPU all the while (idle keys included:
// on the lock's CPU it would get that CPU only when the lock leaves it, and
// time its own wait for it with the lock's), and keeps the samples for the
// report under `round`.
FloodedKeys floodedKeys(const std::string& pdTumblerix, int round, int keys, const Placement& p);

}  // namespace bench
