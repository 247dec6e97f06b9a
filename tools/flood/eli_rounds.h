// The hostile ELI traffic in two rounds of the same datagrams (the same
// seed): a lock that keeps what it should release grows in the second as
// in the first. Each round ends with the probe and prints its rate, the
// kernel's drops and the lock's resident memory.
#pragma once

#include "flood_session.h"

namespace flood {

// Both rounds, half of --datagrams each (the first with three empty
// datagrams among them), then the second round's growth against
// --slack-mib. False when a round could not be completed (the failure is
// noted); a growth beyond the slack is noted as a failure too, but the
// rounds count as done.
bool eliRounds(Session& session);

}  // namespace flood
