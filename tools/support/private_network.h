// A loopback network of its own for a process and the programs it starts: a
// new network namespace with loopback up, and the locks' fixed ports kept
// out of its ephemeral range. On Linux 60000, 60001 and 60421 lie inside
// that range, so any socket bound to port 0 (a tool's, a test's, a lock's
// sender) may be handed one of them and the program that owns it then cannot
// bind it; reserved, they are given to nobody who does not ask for them.
#pragma once

#include <string>

namespace support {

// Moves the calling thread, and every program it starts from then on, into
// a new network namespace with loopback up and the fixed ports reserved.
// Sockets made before stay where they were. Needs root (CAP_SYS_ADMIN).
// False with `why` saying which step failed and its cause, e.g. "cannot make
// a network namespace: Operation not permitted (it needs root)"; the thread
// may then already be in the new namespace.
bool enterPrivateNetwork(std::string* why = nullptr);

// The fixed ports as the kernel's reserved-port list reads them
// ("9000-9001,60000-60001,60421").
std::string fixedPortList();

}  // namespace support
