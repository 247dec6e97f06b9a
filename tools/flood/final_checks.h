// After the floods, the lock still runs, answers a status request from the
// peer PD and the reset key ("----"), holds no more resident memory (now
// and at its peak) than it did on coming up plus the bound of its
// reassembly and --slack-mib, and its console shows no sanitizer's report.
#pragma once

#include "flood_session.h"

namespace flood {

// The most that hostile input can make reassembly hold, in MiB: its budget
// for messages under assembly, and the one whole message (the peer's
// largest) handed on for dispatch.
double reassemblyBoundMiB();

// Every check made, each failure noted; true when all held. `rssBefore`:
// the lock's resident memory once it was up, in MiB.
bool finalChecks(Session& session, double rssBefore);

}  // namespace flood
