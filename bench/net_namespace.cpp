// A fresh network namespace with loopback up, for one measured program.
#include "net_namespace.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace bench {

bool enterFreshNetworkNamespace() {
    if (unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    // This socket only carries the ioctls. It is made after unshare, so they reach the new
    // namespace's loopback.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    // A new namespace's loopback starts down. Its flags are read first so that adding IFF_UP keeps
    // the others.
    bool up = ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    close(fd);
    return up;
}

}  // namespace bench
