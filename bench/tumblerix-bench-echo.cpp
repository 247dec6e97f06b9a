// The floor of the panel round trip: a native program that does what a lock
// must do at the least for every key, and nothing more. It receives each key
// datagram on 127.0.0.1:9000 and answers it with 4 bytes to port 9001 from a
// second socket bound to port 0, as the locks do. With --resolve it looks the
// name "localhost" up for every answer, as the panel protocol asks of a lock;
// without, it resolves once at start. With --handoff it resolves for every
// answer too, but the answer is sent by a second thread that the receiving
// thread wakes through a semaphore for each key: the floor of a lock whose
// keys are served by a thread of their own, as pdTumblerix's module thread
// serves the panel listener's.
//
// With --eli it is the floor of the peer's exchange instead: it receives
// each datagram on 127.0.0.1:60000 and answers it with one platform status
// message (32 bytes, as the lock's) to 127.0.0.1:60001, reading nothing of it.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "eli_codec.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

namespace {

// The first IPv4 address of "localhost" into `to`; false when it does not
// resolve. gethostbyname is the look-up the socket library uses, so the
// resolving echo pays what a lock pays for its name, no more.
bool resolveLocalhost(sockaddr_in* to) {
    const hostent* host = gethostbyname("localhost");
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr) {
        return false;
    }
    std::memcpy(&to->sin_addr, host->h_addr_list[0], sizeof to->sin_addr);
    return true;
}

// Sends one answer to the panel, resolving its address first when asked.
void answer(int display, sockaddr_in* panel, bool resolveEach) {
    static const char text[4] = {'-', '-', '-', '-'};
    if (resolveEach && !resolveLocalhost(panel)) {
        return;
    }
    sendto(display, text, sizeof text, 0, reinterpret_cast<sockaddr*>(panel), sizeof *panel);
}

}  // namespace

// Answers every datagram on 60000 with a status message to 60001.
[[noreturn]] int eliEcho() {
    // A status message from PD 1 (up) in one datagram, as the lock sends it.
    uint16_t counter = 0;
    const support::Bytes status =
        support::fragmentMessage(support::platformStatus(1, 1), 1, 1, counter)[0];
    const support::UdpEndpoint in(support::kPdPort);
    const support::UdpEndpoint out;
    if (!in.ok() || !out.ok()) {
        std::perror("tumblerix-bench-echo: socket");
        std::exit(1);
    }
    static unsigned char datagram[65536];
    for (;;) {
        if (recv(in.fd(), datagram, sizeof datagram, 0) >= 0) {
            out.sendTo(support::kPeerPort, status);
        }
    }
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--eli") == 0) {
        eliEcho();
    }
    bool handoff = argc == 2 && std::strcmp(argv[1], "--handoff") == 0;
    bool resolveEach = handoff || (argc == 2 && std::strcmp(argv[1], "--resolve") == 0);
    if (argc > 2 || (argc == 2 && !resolveEach)) {
        std::fprintf(stderr, "usage: tumblerix-bench-echo [--resolve | --handoff | --eli]\n");
        return 2;
    }
    const support::UdpEndpoint keys(support::kKeyPort);
    const support::UdpEndpoint display;
    if (!keys.ok() || !display.ok()) {
        std::perror("tumblerix-bench-echo: socket");
        return 1;
    }
    sockaddr_in panel{};
    panel.sin_family = AF_INET;
    panel.sin_port = htons(support::kDisplayPort);
    if (!resolveLocalhost(&panel)) {
        std::fprintf(stderr, "tumblerix-bench-echo: localhost does not resolve\n");
        return 1;
    }
    sem_t keyWaiting;
    sem_init(&keyWaiting, 0, 0);
    if (handoff) {
        std::thread([&] {
            for (;;) {
                sem_wait(&keyWaiting);
                answer(display.fd(), &panel, true);
            }
        }).detach();
    }
    for (;;) {
        char key[4];
        if (recv(keys.fd(), key, sizeof key, 0) <= 0) {
            continue;
        }
        if (handoff) {
            sem_post(&keyWaiting);
        } else {
            answer(display.fd(), &panel, resolveEach);
        }
    }
}
