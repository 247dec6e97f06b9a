// Every reassembly slot but the probe's holding as much of the largest
// message as it can without completing it: the memory bound approached as
// near as traffic can. With every slot full, the peer's largest message
// must still be answered; then every slot is released again by a whole
// message of its own. Prints the resident memory full and released.
#pragma once

#include "flood_session.h"

namespace flood {

// False, with the failure noted, when a send, the probe or the peer's
// largest message fails.
bool everySlotFull(Session& session);

}  // namespace flood
