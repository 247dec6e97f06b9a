// The program's main unit: start-up, the panel key listener and the display
// path to the control panel.
#include "main.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Tumblerix_External_Interface.h"
#include "datagramPacket.h"
#include "ecoaConsole.h"
#include "ecoaLogLimit.h"
#include "inetAddress.h"
#include "pdTumblerix_PD_Controller.h"
#include "posix_apos_binding.h"
#include "posix_apos_rx_pacing.h"

DatagramSocket dispSock = nullptr;

namespace {
constexpr unsigned short kPanelKeyPort = 9000;
constexpr unsigned short kPanelDisplayPort = 9001;
constexpr int kDisplayTextLength = 4;
constexpr int kKeyBufferSize = 4;  // only the first byte of a key datagram counts

// Ends the process when the lock cannot serve the panel: a lock that no
// panel can reach is no use. _exit, since the other threads still run; the
// console writer first gets its time to write what waits.
[[noreturn]] void panelUnavailable(const char* what, int error) {
    ecoaConsole__End("pdTumblerix: cannot listen for the control panel on 127.0.0.1:%u: %s%s%s\n",
                     kPanelKeyPort, what, error != 0 ? ": " : "",
                     error != 0 ? std::strerror(error) : "");
}

// The same for a socket of the panel: `what` and the call that failed.
[[noreturn]] void panelSocketUnavailable(const char* what) {
    const int error = errno;
    char reason[128];
    std::snprintf(reason, sizeof reason, "%s: %s failed", what, datagramSocketFailedCall());
    panelUnavailable(reason, error);
}

// Ends the process when start-up could not create what the lock needs to
// serve keys or its peer (the failing call has printed why): only an exit
// lets a supervisor start it again. _exit, since the threads created so far
// still run.
[[noreturn]] void startupFailed(const char* what) {
    ecoaConsole__End("pdTumblerix: start-up failed: %s\n", what);
}

// What a supervisor sends to stop the lock. Blocked in every thread; the
// start-up thread, idle once the lock runs, takes them.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int stopSignal : kStopSignals) {
        sigaddset(&set, stopSignal);
    }
    return set;
}

// Waits for a stop signal; then gives the console writer its bounded time
// to write what the ring holds, and ends the process by that same signal
// (its default action), as the supervisor expects.
[[noreturn]] void serveUntilStopped() {
    const sigset_t set = stopSignals();
    for (;;) {
        int stopSignal = 0;
        if (sigwait(&set, &stopSignal) != 0) {
            sleep(1);  // no signal to act on: wait again, without spinning
            continue;
        }
        ecoaConsole__Drain();
        signal(stopSignal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, stopSignal);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        raise(stopSignal);
        _exit(128 + stopSignal);  // only if the default action did not end it
    }
}

// The program takes no arguments. -h or --help alone prints what it is,
// --version alone the version; both give 0. Anything else is refused with 2.
// Nothing has started when this runs. -1: no arguments, start the lock.
int checkArguments(int argc, char** argv) {
    if (argc <= 1) {
        return -1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("pdTumblerix " TUMBLERIX_VERSION "\n", stdout);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(
            "usage: pdTumblerix [--help | --version]\n"
            "The combination lock as one protection domain. It takes no arguments and runs\n"
            "until it is killed: keys from the control panel on 127.0.0.1 UDP port 9000,\n"
            "display texts to port 9001 of localhost, ELI with the peer platform (received\n"
            "on 127.0.0.1:60000, sent to 60001), log lines to monitoring on 127.0.0.1:60421.\n"
            "Exit status: 1 port 60000 taken (after \"Bind failed\"), port 9000 taken, a\n"
            "thread of the runtime not created at start-up, or out of memory; 2 an argument\n"
            "was given. Any start-up failure or a platform call that keeps failing ends it\n"
            "with 1 after a line naming it; SIGTERM, SIGINT and SIGHUP end it by that signal\n"
            "once the console has taken what is left (for at most a second).\n",
            stdout);
        return 0;
    }
    const char* refused =
        std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0 ? argv[2] : argv[1];
    std::fprintf(stderr, "pdTumblerix: takes no arguments, not \"%s\" (try --help)\n", refused);
    return 2;
}

// What the ELI receive thread, above the listener, sees of the listener's
// work so that it gives way to it under a flood: the key socket (-1 until
// bound) and a key taken from it but not yet handed on.
std::atomic<int> keySocket{-1};
std::atomic<bool> keyInHand{false};

// The listener's pause after a failed poll or receive of the key socket (its
// line rate-limited): a call that fails fails again at once.
constexpr long kPollRetryNs = 10000000;  // 10 ms

// The key socket, bound before the PD controller starts, and the display
// socket; the listener thread owns them from its start.
DatagramSocket pnlSock = nullptr;

// A key waits for the listener: one in its hands, or a datagram (an empty
// one too) in the key socket's queue. Never waits itself.
bool panelKeyWaiting() {
    if (keyInHand.load()) {
        return true;
    }
    const int fd = keySocket.load();
    unsigned char first;
    return fd >= 0 && recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

void handleKey(unsigned char key) {
    if (key == 'L' || key == 'l') {
        Tumblerix__lock();
    } else if (key == 'R' || key == 'r') {
        Tumblerix__reset();
    } else if (key >= '0' && key <= '9') {
        Tumblerix__digit(static_cast<ECOA__char8>(key));
    }
}
}  // namespace

ECOA__int32 sendToPanel(const char* text) {
    if (dispSock == nullptr) {
        return -1;
    }
    DatagramPacket packet = datagramPacketCreate();
    if (packet == nullptr) {
        return -1;
    }
    // The packet only reads the text; the library's buffer type is not const.
    packet->buffer = reinterpret_cast<unsigned char*>(const_cast<char*>(text));
    packet->bufferSizeBytes = kDisplayTextLength;

    InetAddress panelHost = inetAddressGetByName("localhost");
    if (panelHost == nullptr) {
        datagramPacketDestroy(packet);
        return -1;
    }
    packet->address->value = panelHost->value;
    inetAddressDestroy(panelHost);

    packet->port = kPanelDisplayPort;
    ECOA__int32 sent = datagramSocketSend(dispSock, packet);
    datagramPacketDestroy(packet);
    return sent;
}

// The panel's sockets, on the start-up thread before anything is announced:
// a lock that cannot hear its panel ends before it tells anyone it is up.
void openPanelSockets() {
    // Keys are taken from this host only; the address lives for the whole run.
    InetAddress loopback = inetAddressGetLocalHost();
    if (loopback == nullptr) {
        panelUnavailable(
            "the loopback address cannot be resolved (gethostbyname failed, or no memory for it)",
            0);
    }
    pnlSock = datagramSocketCreate(kPanelKeyPort, loopback);
    if (pnlSock == nullptr) {
        panelSocketUnavailable("the key socket");
    }
    dispSock = datagramSocketCreate(0, nullptr);
    if (dispSock == nullptr) {
        panelSocketUnavailable("the display socket");
    }
}

void* panelListener(void* /*p*/) {
    DatagramPacket pkt = datagramPacketCreate();
    if (pkt == nullptr) {
        panelUnavailable("no memory for the key packet", 0);
    }
    unsigned char buf[kKeyBufferSize];
    pkt->buffer = buf;
    pkt->bufferSizeBytes = kKeyBufferSize;
    keySocket.store(pnlSock->descriptor);
    for (;;) {
        // The datagram stays in the socket's queue until it is received, and
        // the key is in hand from then until it has been handed on: the
        // receive thread sees it waiting all along.
        pollfd key{pnlSock->descriptor, POLLIN, 0};
        const int ready = poll(&key, 1, -1);
        if (ready < 0) {  // nothing here handles a signal: EINTR too would come again
            const int error = errno;
            if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "poll", true)) {
                ecoaConsole__Print("poll failed - errno = %d\n", error);
            }
            timespec pause{0, kPollRetryNs};
            nanosleep(&pause, nullptr);
        }
        if (ready <= 0) {
            continue;
        }
        keyInHand.store(true);
        const int32_t received = datagramSocketReceive(pnlSock, pkt);
        const int error = errno;
        if (received > 0) {
            handleKey(buf[0]);
        }
        keyInHand.store(false);
        if (received < 0) {
            // The datagram stays queued and the poll says so at once: a
            // receive that fails would fail again, round and round.
            if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "recvfrom", true)) {
                ecoaConsole__Print("recvfrom failed - errno = %d\n", error);
            }
            timespec pause{0, kPollRetryNs};
            nanosleep(&pause, nullptr);
        }
        posix_apos_rx_pacing__Lower_Work_Done();
    }
}

int main(int argc, char** argv) {
    if (int status = checkArguments(argc, argv); status >= 0) {
        return status;
    }
    if (isatty(STDOUT_FILENO) == 0) {
        // Console lines go through ecoaConsole, one write each; anything
        // still printed through stdio goes out a line at a time too.
        std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    }
    // A console reader that goes away must not end the lock: its writes
    // fail with EPIPE instead, and what they held is dropped. Before any
    // thread exists, so that every thread has it.
    signal(SIGPIPE, SIG_IGN);
    // The stop signals are taken by this thread alone, once the lock runs;
    // blocked before any thread exists, so that every thread inherits it.
    const sigset_t stop = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // The console writer first, so that every line from here on goes through
    // it and no other thread ever waits for the console's reader.
    if (!ecoaConsole__Start(nullptr)) {
        ecoaConsole__Print(
            "ERROR - no thread for the console writer: sem_init or pthread_create failed: %s\n",
            std::strerror(errno));
        return 1;
    }
    // The counts of rate-limited lines, on a thread that never waits for
    // the console.
    if (!ecoaLogLimit__Start()) {
        ecoaConsole__End(
            "pdTumblerix: start-up failed: no thread for the counts of lines: sem_init or "
            "pthread_create failed: %s\n",
            std::strerror(errno));
    }
    if (!posix_apos_binding__Initialise()) {  // before any other thread of the runtime exists
        startupFailed("a thread of the runtime could not be created");
    }
    openPanelSockets();
    posix_apos_rx_pacing__Give_Way_To(panelKeyWaiting);
    pthread_t thrdInf;
    int created = pthread_create(&thrdInf, nullptr, panelListener, nullptr);
    if (created != 0) {
        panelUnavailable("no thread for the panel key listener: pthread_create failed", created);
    }
    if (const char* failed = pdTumblerix_PD_Controller__Initialise(); failed != nullptr) {
        startupFailed(failed);
    }
    ecoaConsole__Line("Listening for the control panel...");
    serveUntilStopped();
}
