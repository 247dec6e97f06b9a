// The lock on one CPU, as on its single-core target, under a flood of valid
// status requests from PD 0 sent as fast as the tool's sender threads can,
// from the other CPUs: while it lasts, reset keys must still be answered,
// each within a bound, and the peer must still get answers. The lock's
// real-time threads must leave the CPU idle for part of the time on their
// own: a kernel that throttles them (this one does at 95%) would let the
// panel listener run too, but the target has no such rescue, so throttling
// is switched off for the run where root can (and restored on every path).
// Prints the reset keys' times idle and flooded, the rates, and the CPU
// share of the lock's SCHED_FIFO threads.
#pragma once

#include <string>

namespace flood {

// A fresh lock of `program` on `cpu` (-1: the last this tool may use) for
// `seconds` of flood. Exit status: 0 every check held, 1 a check failed or
// the lock could not be started.
int oneCpuFlood(const std::string& program, int seconds, int cpu);

}  // namespace flood
