// Network namespaces for the measured programs: each lock or echo gets a
// loopback network of its own, so several of them can hold the fixed ports
// at once and be measured side by side, key by key, under the same machine
// load.
#pragma once

#include <cstdint>

namespace bench {

// Moves the calling (single-threaded) process into a new network namespace
// with its loopback interface up. Sockets opened and programs started from
// then on live in it; sockets opened before stay where they were. False when
// the process may not make one (it then stays where it is).
bool enterFreshNetworkNamespace();

}  // namespace bench
