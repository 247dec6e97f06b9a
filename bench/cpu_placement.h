// Where the benchmark's programs run: every measured program on the CPU
// that was idlest when the run began, as on the lock's single-core target,
// and what plays an off-board peer on the next idlest ones.
#pragma once

#include <string>

namespace bench {

struct Placement {
    int lock = -1;   // every measured program (and this process); -1: any CPU
    int peer = -1;   // the peer at full rate, the flooded lock's panel
    int flood = -1;  // the flood sent from elsewhere
};

// Pins this process, and so every program it starts, to the CPU that was
// idlest over a short look, and names the next two idlest for the others
// (the peer's for the flood too where there is no third; -1 where there is
// none). All -1 when this process could not be pinned.
Placement pinToIdlestCpus();

// Runs the calling thread, and what it starts from then on, on `cpu` alone;
// nothing for -1.
void pinTo(int cpu);

// "every program on CPU 1, the peer ... on CPU 3, ..." for the table's head.
std::string describe(const Placement& p);

}  // namespace bench
