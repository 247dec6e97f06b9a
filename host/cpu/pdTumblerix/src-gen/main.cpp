// The program's main unit: start-up, the panel key listener and the display
// path to the control panel.
#include "main.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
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

DatagramSocket dispSock = nullptr;

namespace {
constexpr unsigned short kPanelKeyPort = 9000;
constexpr unsigned short kPanelDisplayPort = 9001;
constexpr int kDisplayTextLength = 4;
constexpr int kKeyBufferSize = 4;  // only the first byte of a key datagram counts

// Ends the process when the listener cannot serve the panel: a lock that no
// panel can reach is no use. _exit, since the other threads still run; the
// console writer first gets its time to write what waits.
[[noreturn]] void panelUnavailable(const char* what, int error) {
    ecoaConsole__Drain();
    std::fprintf(
        stderr, "pdTumblerix: cannot listen for the control panel on 127.0.0.1:%u: %s%s%s\n",
        kPanelKeyPort, what, error != 0 ? ": " : "", error != 0 ? std::strerror(error) : "");
    std::fflush(stdout);
    _exit(1);
}

// Ends the process when start-up could not create one of the runtime's
// threads (Create_Thread has printed why): a lock without its module or ELI
// thread would answer nothing, and only an exit lets a supervisor start it
// again. _exit, since the threads created so far still run.
[[noreturn]] void startupFailed() {
    ecoaConsole__Drain();  // Create_Thread's error line first
    std::fputs("pdTumblerix: start-up failed: a thread of the runtime could not be created\n",
               stderr);
    _exit(1);
}

// The program takes no arguments. -h or --help alone prints what it is and
// gives 0; anything else is refused with 2. Nothing has started when this
// runs. -1: no arguments, start the lock.
int checkArguments(int argc, char** argv) {
    if (argc <= 1) {
        return -1;
    }
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(
            "usage: pdTumblerix\n"
            "The combination lock as one protection domain. It takes no arguments and runs\n"
            "until it is killed: keys from the control panel on 127.0.0.1 UDP port 9000,\n"
            "display texts to port 9001 of localhost, ELI with the peer platform (received\n"
            "on 127.0.0.1:60000, sent to 60001), log lines to monitoring on 127.0.0.1:60421.\n"
            "Exit status: 1 port 60000 taken (after \"Bind failed\"), port 9000 taken, a\n"
            "thread of the runtime not created at start-up, or out of memory; 2 an argument\n"
            "was given.\n",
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

void* panelListener(void* /*p*/) {
    DatagramPacket pkt = datagramPacketCreate();
    if (pkt == nullptr) {
        panelUnavailable("no memory for the key packet", 0);
    }
    // Keys are taken from this host only; the address lives for the whole run.
    InetAddress loopback = inetAddressGetLocalHost();
    if (loopback == nullptr) {
        panelUnavailable("the loopback address cannot be resolved", 0);
    }
    DatagramSocket pnlSock = datagramSocketCreate(kPanelKeyPort, loopback);
    if (pnlSock == nullptr) {
        panelUnavailable("the key socket cannot be bound", errno);
    }
    dispSock = datagramSocketCreate(0, nullptr);
    if (dispSock == nullptr) {
        panelUnavailable("no display socket", errno);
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
        if (poll(&key, 1, -1) <= 0) {
            continue;
        }
        keyInHand.store(true);
        if (datagramSocketReceive(pnlSock, pkt) > 0) {
            handleKey(buf[0]);
        }
        keyInHand.store(false);
        posix_apos_binding__Lower_Work_Done();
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
    // The console writer first, so that every line from here on goes through
    // it and no other thread ever waits for the console's reader. It also
    // reports the counts of rate-limited lines once their flood has ended.
    if (!ecoaConsole__Start(ecoaLogLimit__Report_Due)) {
        ecoaConsole__Line("ERROR - no thread for the console writer");
        return 1;
    }
    if (!posix_apos_binding__Initialise()) {  // before any other thread of the runtime exists
        startupFailed();
    }
    posix_apos_binding__Give_Way_To(panelKeyWaiting);
    pthread_t thrdInf;
    int created = pthread_create(&thrdInf, nullptr, panelListener, nullptr);
    if (created != 0) {
        panelUnavailable("no thread for the panel key listener", created);
    }
    if (!pdTumblerix_PD_Controller__Initialise()) {
        startupFailed();
    }
    ecoaConsole__Line("Listening for the control panel...");
    for (;;) {
        sleep(10);
    }
}
