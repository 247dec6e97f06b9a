// Fuzz target: the panel key handling of the PD runtime, end to end inside
// one process. The real panel key listener thread serves 127.0.0.1:9000 and
// hands keys to the lock component, whose module thread runs the lock and
// answers on 127.0.0.1:9001, where this target reads the display texts. Run
// it in a network namespace of its own (make fuzz-smoke does), as it binds
// those fixed ports.
//
// The input is a sequence of key datagrams: one byte n (taken modulo 9), then
// n bytes, sent as one datagram to port 9000. The lock's pauses (its 250 ms
// steps and the ten-second "WAIT") are skipped, so that a run takes
// microseconds; apart from that every input starts from an open door with no
// code and waits until the lock has taken its last key.
//
// Checks beyond the sanitizers': every display text is four characters, each
// a digit or "-", or the text "WAIT".
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "Tumblerix_Manager.h"
#include "Tumblerix_Tumblerix_modMain_Inst_Controller.h"
#include "Tumblerix_modMain_Im.h"
#include "main.h"
#include "message_queue.h"
#include "posix_apos_binding.h"
#include "wire_facts.h"

// The lock's pauses take no time here; every other sleep is the real one.
extern "C" int nanosleep(const struct timespec* req, struct timespec* rem) {
    using Real = int (*)(const struct timespec*, struct timespec*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "nanosleep"));
    if (req != nullptr && req->tv_sec == WHIR.tv_sec && req->tv_nsec == WHIR.tv_nsec) {
        return 0;
    }
    return real(req, rem);
}

// The lock's pause after a third wrong code ("WAIT").
constexpr unsigned int kWaitSeconds = std::chrono::seconds(support::kWait).count();

extern "C" unsigned int sleep(unsigned int seconds) {
    using Real = unsigned int (*)(unsigned int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sleep"));
    return seconds == kWaitSeconds ? 0 : real(seconds);
}

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

int bindLoopback(uint16_t port, bool nonBlocking) {
    int fd = socket(AF_INET, SOCK_DGRAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (port != 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("panel_fuzz: bind");
        _exit(1);
    }
    return fd;
}

int keys = -1;     // sends the key datagrams
int display = -1;  // the panel's display, 127.0.0.1:9001

// Bytes waiting in the key socket of port 9000: the rx_queue of its line in
// /proc/net/udp ("sl local_address rem_address st tx_queue:rx_queue ...",
// the port in hexadecimal after the address's colon).
unsigned long keysWaiting() {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const size_t colon = local.rfind(':');
        if (colon != std::string::npos &&
            std::strtoul(local.c_str() + colon + 1, nullptr, 16) == support::kKeyPort) {
            return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return 0;
}

// The lock has taken every key: none waits in the socket or in the module's
// queue, twice in a row with the other threads given the processor between.
void waitQuiet() {
    for (int quiet = 0; quiet < 2;) {
        sched_yield();
        const bool idle =
            keysWaiting() == 0 && Get_Queue_Size(Tumblerix_Tumblerix_modMain_Inst__QueueID) == 0;
        quiet = idle ? quiet + 1 : 0;
    }
}

void checkDisplay() {
    char d[64];
    ssize_t n;
    while ((n = recv(display, d, sizeof d, 0)) >= 0) {
        check(n == static_cast<ssize_t>(support::kDisplayLength));
        if (memcmp(d, "WAIT", support::kDisplayLength) != 0) {
            for (size_t i = 0; i < support::kDisplayLength; ++i) {
                check(d[i] == '-' || (d[i] >= '0' && d[i] <= '9'));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    create_tx_socket();  // log lines go out on the monitoring channel
    setup_tx_addr(&txAddr_PF_Manager, "localhost", static_cast<int>(BASE_PORT + 1));
    setup_tx_addr(&txAddr_monitoring, "localhost", APOS_MONITORING_PORT);
    display = bindLoopback(support::kDisplayPort, true);
    keys = bindLoopback(0, false);
    Tumblerix_Manager__Initialise();
    Tumblerix_Manager__Start();
    ECOA_Platform__module_states_type state = 0;
    while (state != 2) {  // RUNNING
        sched_yield();
        Tumblerix_Tumblerix_modMain_Inst_Controller__Get_Lifecycle_State(&state);
    }
    openPanelSockets();
    pthread_t listener;
    pthread_create(&listener, nullptr, panelListener, nullptr);
    while (dispSock == nullptr) {
        sched_yield();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Tumblerix_Tumblerix_modMain_Inst_context.user = Tumblerix_modMain_Im_user_context{};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(support::kKeyPort);
    for (size_t at = 0; at < size;) {
        size_t n = data[at++] % 9;
        n = n < size - at ? n : size - at;
        sendto(keys, data + at, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        at += n;
    }
    waitQuiet();
    checkDisplay();
    return 0;
}
