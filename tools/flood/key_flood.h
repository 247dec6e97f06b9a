// Random datagrams on the panel's key port, --keys of them, as fast as the
// lock's key listener can be reached: then the lock's key queue must drain
// (its display texts stop for longer than its longest hold, the ten-second
// "WAIT"). Prints the kernel's drops, the display texts and the drain time.
#pragma once

#include "flood_session.h"

namespace flood {

// False, with the failure noted, when the queue does not drain within five
// minutes or the lock ends.
bool keyFlood(Session& session);

}  // namespace flood
