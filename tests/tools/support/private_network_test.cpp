// A private loopback network: loopback answers in it, the fixed ports are
// never handed to a socket bound to port 0 yet stay free to bind by number,
// and the host's own list is left as it was.
#include "private_network.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string readFile(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool writeFile(const char* path, const char* text) {
    std::ofstream out(path);
    return static_cast<bool>(out << text << std::flush);
}

// The port a new loopback UDP socket gets bound to `port` (0: any), or 0
// when the bind is refused. The socket stays open, its port taken, and is
// `*kept` when asked for.
int boundPort(uint16_t port, int* kept = nullptr) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (kept) {
        *kept = fd;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

// In the child: each check its own exit status, so that a failure says which.
int checksInPrivateNetwork() {
    std::string why;
    if (!support::enterPrivateNetwork(&why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 2;
    }
    if (readFile("/proc/sys/net/ipv4/ip_local_reserved_ports") != support::fixedPortList() + "\n") {
        return 3;
    }
    // The ephemeral range narrowed to 60000-60002: with the first two
    // reserved, port 0 can only be given 60002, and then nothing.
    if (!writeFile("/proc/sys/net/ipv4/ip_local_port_range", "60000 60002")) {
        return 4;
    }
    if (boundPort(0) != 60002 || boundPort(0) != 0) {
        return 5;
    }
    int fd = -1;
    if (boundPort(60001, &fd) != 60001) {  // a reserved port is still bound by number
        return 6;
    }
    // Loopback is up: a datagram to that port arrives.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(60001);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 'r';
    if (sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 1 ||
        recv(fd, &byte, 1, 0) != 1) {
        return 7;
    }
    return 0;
}

TEST(PrivateNetwork, ReservesTheFixedPortsFromTheEphemeralRangeInItsOwnNamespaceOnly) {
    EXPECT_EQ(support::fixedPortList(), "9000-9001,60000-60001,60421");
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: it makes a network namespace";
    }
    const std::string hostList = readFile("/proc/sys/net/ipv4/ip_local_reserved_ports");
    const std::string hostRange = readFile("/proc/sys/net/ipv4/ip_local_port_range");
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        _exit(checksInPrivateNetwork());
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no namespace, 3: not reserved, 4: no range, "
                                         "5: a reserved port handed out, 6: not bindable, "
                                         "7: loopback down";
    EXPECT_EQ(readFile("/proc/sys/net/ipv4/ip_local_reserved_ports"), hostList);
    EXPECT_EQ(readFile("/proc/sys/net/ipv4/ip_local_port_range"), hostRange);
}

}  // namespace
