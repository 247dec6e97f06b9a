// The APOS message channels on UDP sockets, and the layer's start-up.
#include "posix_apos_binding.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ecoaConsole.h"
#include "ecoaLogLimit.h"

int txSock = -1;
int rxSock_PF_Manager = -1;
sockaddr_in txAddr_PF_Manager;
sockaddr_in txAddr_monitoring;
uint32_t BASE_PORT = 60000;

namespace {

// Pacing of channel 2, the one port that anyone on the host can flood.
//
// Its reader, the ELI receive thread, runs under SCHED_FIFO at the priority
// of the module thread, above the panel key listener (the platform's default
// priority, the lowest). On the target's scheduler a SCHED_FIFO thread keeps
// the processor until it blocks: a thread of equal priority gets it only
// when the running one blocks or yields, a lower one only when every thread
// above it is blocked, and nothing throttles a real-time thread that never
// blocks. While datagrams keep coming the receive never blocks, so without a
// bound neither the module thread nor the listener would run again, and no
// key would be answered until the flood ends.
//
// So the reader works in rounds, as a network driver's receive poll works
// with its budget: a round is the reader's work since it last found its
// queue empty. Each receive first looks without waiting; when nothing is
// there, the round ends and the thread blocks until a datagram comes. A
// reader that blocks, for however short a time, has given the processor to
// whatever is ready below it, and on one processor nothing can refill its
// queue while it runs: a sender there sends only while the reader is
// blocked, so the reader drains its queue and blocks again, never resting.
// Only a queue that stays full, fed by senders it cannot hold up (another
// processor's), keeps a round going: after kRxBudgetNs of wall time, all
// that the thread does with its datagrams included (reassembly, dispatch,
// answers), the reader sleeps kRxRestNs and starts a new round. A sleep
// blocks the thread, which sched_yield would not (a yield never lets a
// lower priority run): during the rest the module thread runs, and once it
// runs the reader's wake-up cannot take the processor from it (equal
// priority), then the listener and whatever else waits below.
//
// A sender that never lets the queue empty thus gets the reader at most one
// budget (and the one datagram that crosses it) before the reader gives the
// processor away for a rest: half of the processor stays free for the rest
// of the system, a key waits at most about one budget for the next rest, and
// the peer's messages are still served, at about half the rate the
// processor could reach. A sleep longer than asked for (at least one system
// clock tick on the target) only lengthens the rest: the others get more,
// the peer less, and a key waits no longer. (On a host of several
// processors, a sender on another one that times each datagram to arrive
// just after the queue has emptied could keep the reader busy for most of
// its processor without a rest, leaving the threads below only the short
// gaps while it blocks; on one processor no sender can, since it runs only
// in those gaps.)
constexpr int64_t kRxBudgetNs = 50000;
constexpr int64_t kRxRestNs = 50000;

int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void rest(int64_t ns) {
    timespec left{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Anyone may send empty datagrams, as fast as they like, and nothing paces
// their line any more: rate-limited, as the other lines received input causes.
// Its line goes to the console only, and so does its count.
ecoaLogLimit_Kind emptyDatagramLimit{"GENERIC", "Receive_Message: empty datagram", true};

// Start of the reader's round, 0 when none is under way. Channel 2 has one
// reader, so this needs no lock.
int64_t rxRoundStart = 0;

// Receives one datagram on `sock` within the reader's rounds: rests first
// (with the datagram in hand) when it was waiting and the round has used up
// its budget. Its sender goes to *source as recvfrom gives it. errno is that
// of the receive; a datagram of 0 bytes leaves it at 0.
ssize_t receivePaced(int sock, void* buffer, size_t room, sockaddr_in* source) {
    socklen_t sourceLength = sizeof *source;
    errno = 0;  // a datagram of 0 bytes sets no error of its own
    ssize_t received = recvfrom(sock, buffer, room, MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(source), &sourceLength);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Nothing waiting: the round ends here, as the thread blocks.
        errno = 0;
        received =
            recvfrom(sock, buffer, room, 0, reinterpret_cast<sockaddr*>(source), &sourceLength);
        const int error = errno;
        rxRoundStart = monotonicNs();
        errno = error;
        return received;
    }
    const int error = errno;
    const int64_t now = monotonicNs();
    if (rxRoundStart == 0) {
        rxRoundStart = now;
    } else if (now - rxRoundStart >= kRxBudgetNs) {
        rest(kRxRestNs);
        rxRoundStart = monotonicNs();
    }
    errno = error;
    return received;
}

}  // namespace

bool posix_apos_binding__Initialise() {
    create_rx_socket(&rxSock_PF_Manager, static_cast<int>(BASE_PORT));
    create_tx_socket();
    setup_tx_addr(&txAddr_PF_Manager, "localhost", static_cast<int>(BASE_PORT + 1));
    setup_tx_addr(&txAddr_monitoring, "localhost", APOS_MONITORING_PORT);
    return setup_signal_handler();
}

void create_rx_socket(int* sock, int portNo) {
    *sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int size = APOS_SOCKET_BUFFER_BYTES;
    if (setsockopt(*sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        ecoaConsole__Line("failed set size for socket");
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<uint16_t>(portNo));
    if (bind(*sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ecoaConsole__Line("Bind failed");
        ecoaConsole__Drain();
        std::exit(1);  // a lock that cannot hear its peer has failed to start
    }
}

void create_tx_socket() {
    txSock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int size = APOS_SOCKET_BUFFER_BYTES;
    if (setsockopt(txSock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        ecoaConsole__Line("failed set size for txSock ");
    }
}

// A dotted-decimal text directly, otherwise the first IPv4 address of the
// host-name look-up.
static bool toAddress(const char* ip, in_addr* address) {
    if (ip == nullptr) {
        return false;
    }
    if (inet_aton(ip, address) != 0) {
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(ip, nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

void setup_tx_addr(sockaddr_in* sockAddr, const char* ip, int portNo) {
    std::memset(sockAddr, 0, sizeof *sockAddr);
    sockAddr->sin_family = AF_INET;
    if (!toAddress(ip, &sockAddr->sin_addr)) {
        ecoaConsole__Line("inet_aton failed");
        sockAddr->sin_addr.s_addr = 0;
    }
    sockAddr->sin_port = htons(static_cast<uint16_t>(portNo));
}

void Send_Message_Non_Blocking_POSIX(int VC_ID, const void* Msg_Buffer, int Msg_Length,
                                     SMNB_Status_Type* Status) {
    const sockaddr_in* destination = nullptr;
    if (VC_ID == APOS_VC_PF_MANAGER_TX) {
        destination = &txAddr_PF_Manager;
    } else if (VC_ID == APOS_VC_MONITORING) {
        destination = &txAddr_monitoring;
    }
    *Status = Non_Blocking_Message_Sent_OK;
    if (destination == nullptr) {
        return;
    }
    if (Msg_Length < 0 ||
        sendto(txSock, Msg_Buffer, static_cast<size_t>(Msg_Length), 0,
               reinterpret_cast<const sockaddr*>(destination), sizeof *destination) < 0) {
        ecoaConsole__Line("sendto failed");
        *Status = Send_Non_Blocking_Comms_Failure;
    }
}

void Receive_Message_POSIX(int VC_ID, void* Msg_Buffer, int Msg_Length_Available, Time_Type Timeout,
                           int* Msg_Length, RM_Status_Type* Status) {
    Receive_Message_From_POSIX(VC_ID, Msg_Buffer, Msg_Length_Available, Timeout, Msg_Length,
                               nullptr, Status);
}

void Receive_Message_From_POSIX(int VC_ID, void* Msg_Buffer, int Msg_Length_Available,
                                Time_Type Timeout, int* Msg_Length, sockaddr_in* Source,
                                RM_Status_Type* Status) {
    (void)Timeout;
    if (VC_ID != APOS_VC_PF_MANAGER_RX) {
        *Status = Invalid_Receive_Blocking_VC;
        return;
    }
    size_t room = Msg_Length_Available > 0 ? static_cast<size_t>(Msg_Length_Available) : 0;
    sockaddr_in from{};
    ssize_t received = receivePaced(rxSock_PF_Manager, Msg_Buffer, room, &from);
    const int error = errno;
    if (received > 0) {
        *Msg_Length = static_cast<int>(received);
        if (Source != nullptr) {
            *Source = from;
        }
        *Status = Blocking_Message_Received_OK;
        return;
    }
    *Status = Received_Blocking_Timeout;
    if (received == 0) {
        // An empty datagram is a datagram, not a failed receive: it is
        // dropped and the caller receives again at once. Anyone may send
        // them, and a pause for each would silence the channel.
        if (ecoaLogLimit__Admit(&emptyDatagramLimit)) {
            ecoaConsole__Print("failed to receive message - errno = %d\n", error);
        }
        return;
    }
    ecoaConsole__Print("failed to receive message - errno = %d\n", error);
    // A real failure would fail again at once: the pause keeps the reader
    // from spinning.
    Time_Type pause = {1, 0};
    Sleep_Status_Type sleepStatus;
    Sleep(&pause, &sleepStatus);
}
