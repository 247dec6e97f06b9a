// A monitoring endpoint for pdTumblerix: listens where the lock sends its
// monitoring lines (127.0.0.1:60421) and prints each datagram as one line
// marked by its kind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "monitor_line.h"

namespace {

// The handler does nothing but set this flag, because very little may be done inside a signal
// handler. The receive loop in main tests it before each wait, so an interrupt ends the run by the
// normal path, with the socket closed and status 0.
volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) {
    stopRequested = 1;
}

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: tumblerix-monitor [--listen PORT] [--wait SECONDS]\n"
                 "Prints every monitoring line received on 127.0.0.1:PORT (60421), marked\n"
                 "[state], [container] or [module]; runs until interrupted or SECONDS pass.\n");
}

}  // namespace

int main(int argc, char** argv) {
    // 0 is within the accepted range: bind then lets the system choose a free port.
    long port = 60421;
    double waitSeconds = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        char* end = nullptr;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--listen" && i + 1 < argc) {
            port = std::strtol(argv[++i], &end, 10);
            // strtol leaves `end` at the first character it could not use, so "80x" is refused
            // rather than read as 80.
            if (*end != '\0' || port < 0 || port > 65535) {
                usage(stderr);
                return 2;
            }
        } else if (a == "--wait" && i + 1 < argc) {
            waitSeconds = std::strtod(argv[++i], &end);
            if (*end != '\0' || waitSeconds < 0) {
                usage(stderr);
                return 2;
            }
        } else {
            usage(stderr);
            return 2;
        }
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "tumblerix-monitor: cannot listen on 127.0.0.1:%ld: %s\n", port,
                     std::strerror(errno));
        return 1;
    }
    socklen_t len = sizeof a;
    // Reads the bound address back, so that the line below shows the real port when 0 was asked
    // for.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("monitor: listening on 127.0.0.1:%u\n", ntohs(a.sin_port));
    // Flushed at once because stdout is buffered in blocks when it is a pipe or a file, and a
    // reader there would see nothing for a long time.
    std::fflush(stdout);

    using Clock = std::chrono::steady_clock;
    // Without --wait this lies one second in the past, which does no harm: the loop looks at it
    // only when waitSeconds is 0 or more.
    auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(waitSeconds * 1000));
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
    std::string buf(65536, '\0');
    while (!stopRequested) {
        // A wait lasts a second at most, so a signal that lands between the flag test and poll is
        // still noticed soon.
        int slice = 1000;
        if (waitSeconds >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                break;
            }
            slice = static_cast<int>(left.count() < 1000 ? left.count() : 1000);
        }
        pollfd p{fd, POLLIN, 0};
        // 0 is a timeout and -1 an error such as an interrupting signal; both go back to test the
        // flag and the deadline.
        if (poll(&p, 1, slice) <= 0) {
            continue;
        }
        ssize_t n = recv(fd, &buf[0], buf.size(), 0);
        // 0 is a valid result, an empty datagram, and is printed as well.
        if (n >= 0) {
            std::printf("monitor: %s\n",
                        monitor::describe(buf.substr(0, static_cast<size_t>(n))).c_str());
            std::fflush(stdout);
        }
    }
    close(fd);
    return 0;
}
