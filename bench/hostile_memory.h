// The most memory that hostile input on the ELI port can make pdTumblerix
// hold: every one of its 4096 reassembly slots but one sent a BEGIN and four
// full MIDDLEs, all 327515 bytes of the largest message the platform sends,
// whose END never comes. Without a budget that is 327515 bytes a slot, every
// page of it written.
#pragma once

#include <string>

#include "bench_data.h"

namespace bench {

// Starts the lock at `path` (in the caller's network namespace, which must
// leave the system's ports free), waits until it answers a status request,
// sends that traffic paced by status requests so that the kernel drops
// nothing, and returns the growth of its resident memory in MiB; -1 when the
// lock does not answer. With `trace`, also the growth as the slots fill.
double hostileReassemblyMemoryMiB(const std::string& path, MemoryTrace* trace = nullptr);

// What reassembly may hold by design: its budget for messages under
// assembly and the one whole message handed on for dispatch, in MiB.
double reassemblyBoundMiB();

}  // namespace bench
