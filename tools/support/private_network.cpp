// A loopback network of its own: one namespace, loopback up, the fixed ports
// reserved. See private_network.h.
#include "private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "wire_facts.h"

namespace support {
namespace {

// Returns false in every case, so a caller can report and leave in one expression, as in `up ||
// fail(...)`. The error comes in as a value because later calls may change errno.
bool fail(std::string* why, const std::string& step, int error) {
    if (why) {
        *why = step + ": " + std::strerror(error) + (error == EPERM ? " (it needs root)" : "");
    }
    return false;
}

bool loopbackUp(std::string* why) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return fail(why, "cannot bring loopback up", errno);
    }
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", sizeof lo.ifr_name - 1);
    // The current flags are read first because SIOCSIFFLAGS sets the whole flag word: starting
    // from zero would ask to clear the others.
    bool up = ioctl(s, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ioctl(s, SIOCSIFFLAGS, &lo) == 0;
    // Saved before close, which may overwrite errno.
    const int error = errno;
    close(s);
    return up || fail(why, "cannot bring loopback up", error);
}

// The reserved-port list is the namespace's own: the host's stays as it is.
bool reserveFixedPorts(std::string* why) {
    const char* path = "/proc/sys/net/ipv4/ip_local_reserved_ports";
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(why, "cannot reserve the fixed ports", errno);
    }
    const std::string list = fixedPortList() + "\n";
    const bool written = write(fd, list.data(), list.size()) == static_cast<ssize_t>(list.size());
    const int error = errno;
    close(fd);
    return written || fail(why, "cannot reserve the fixed ports", error);
}

}  // namespace

std::string fixedPortList() {
    std::array<uint16_t, 5> ports = {kKeyPort, kDisplayPort, kPdPort, kPeerPort, kMonitoringPort};
    std::sort(ports.begin(), ports.end());
    std::string list;
    for (size_t i = 0; i < ports.size();) {
        // Extends `last` over consecutive ports, which works only because the array is sorted.
        // With 60000, 60001, 60421 left, i = 2 gives last = 3 and "60000-60001"; then i = 4 stands
        // alone as "60421".
        size_t last = i;
        while (last + 1 < ports.size() && ports[last + 1] == ports[last] + 1) {
            ++last;
        }
        list += (list.empty() ? "" : ",") + std::to_string(ports[i]);
        if (last > i) {
            list += "-" + std::to_string(ports[last]);
        }
        i = last + 1;
    }
    return list;
}

bool enterPrivateNetwork(std::string* why) {
    // Must come first: the two steps after it act on the calling thread's current namespace, and
    // would otherwise change the host's loopback and reserved ports.
    if (unshare(CLONE_NEWNET) != 0) {
        return fail(why, "cannot make a network namespace", errno);
    }
    return loopbackUp(why) && reserveFixedPorts(why);
}

}  // namespace support
