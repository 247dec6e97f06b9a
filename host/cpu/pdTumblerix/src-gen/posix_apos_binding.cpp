// The APOS message channels on UDP sockets, and the layer's start-up.
#include "posix_apos_binding.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <time.h>
#include <sched.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ecoaConsole.h"
#include "ecoaLogLimit.h"
#include "posix_apos_rx_pacing.h"

int txSock = -1;
int rxSock_PF_Manager = -1;
sockaddr_in txAddr_PF_Manager;
sockaddr_in txAddr_monitoring;
uint32_t BASE_PORT = 60000;

namespace {

// Pacing of channel 2, the one port that anyone on the host can flood.
//
// Its reader, the ELI receive thread, runs under SCHED_FIFO at the priority
// of the module thread and the timer event handler, above the panel key
// listener (the platform's default priority, the lowest) and above every
// process outside the lock. On the target's scheduler (one processor, no
// throttling) a SCHED_FIFO thread keeps the processor until it blocks: a
// thread of equal priority gets it only when the running one blocks or
// yields, a lower one only when every thread above it is blocked. While
// datagrams keep coming the reader never blocks, so without pacing no key
// would be answered and nothing else would run until the flood ends.
//
// Resting whenever the queue stays full (the pacing of before) saved the
// keys but halved the peer's rate even when nothing else wanted the
// processor, and on the target, where a sleep lasts at least one clock tick,
// it cost far more than half and kept each key waiting a tick. So the reader
// gives the processor away only to work that is waiting for it, and it can
// see that work for the lock's own threads:
//
// - Every POSIX_APOS_RX_BUDGET_NS (50 us) of work it looks. A thread of its
//   own priority that is ready (the module thread back from a pause, the
//   timer event handler after an expiry) runs once the reader yields: a yield
//   costs next to nothing when none is ready, and lets them run when one is.
// - Lower work that waits (a key datagram on port 9000 or a key in the
//   listener's hands; any other check registered with
//   posix_apos_binding__Give_Way_To) cannot run on a yield. The reader then
//   gives way: it blocks on a semaphore that the lower thread posts when it
//   has done that work (posix_apos_binding__Lower_Work_Done), at most
//   POSIX_APOS_RX_GIVE_WAY_NS (200 us). The key goes through the listener and
//   the module thread (which, once it runs, the reader's return cannot
//   preempt: equal priority) and the reader is back at once, a tick or no
//   tick: under a flood a key waits at most one budget longer than on an
//   idle lock, on the target as here.
// - Processes outside the lock cannot be seen. For them the reader rests
//   (a sleep of restNs, at least 500 us and at least one clock tick) once its
//   work since it was last off the processor reaches 7 rests, each time off
//   (blocked on an empty queue, giving way, resting) balancing 7 times its
//   length: over any stretch the reader takes at most 7/8 of the processor,
//   however a sender times its datagrams. Where a sleep overruns its tick by
//   up to one more, the share is at least 7/9 and at most 7/8.
//
// A peer at full rate with nothing else to run thus gets 7/8 of the
// processor at the least and all of it whenever its queue empties now and
// then; a flood takes at most 7/8 of it from the rest of the system and no
// key waits for it beyond one budget. A sender on the lock's own processor
// sends only while the reader is off the processor, which balances its debt.
// The decisions are posix_apos_rx_pacing's, tested through the clock.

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

// The reader's pacing state. Channel 2 has one reader, so this needs no lock.
posix_apos_rx_pacing_Round rxRound;

// The checks of lower work the reader gives way to: registered at start-up,
// before the reader exists, and only read after.
constexpr int kMaxLowerWork = 4;
posix_apos_binding_Lower_Work_Check lowerWork[kMaxLowerWork] = {};
int lowerWorkCount = 0;
// Posted by Lower_Work_Done while the reader gives way.
sem_t lowerWorkDone;
std::atomic<bool> givingWay{false};

bool lowerWorkWaiting() {
    for (int i = 0; i < lowerWorkCount; ++i) {
        if (lowerWork[i]()) {
            return true;
        }
    }
    return false;
}

// Blocks until the lower work says it is done, at most `ns`.
void giveWay(int64_t ns) {
    while (sem_trywait(&lowerWorkDone) == 0) {
        // a post that came after an earlier give-way had ended
    }
    givingWay.store(true);
    // Work done between the look and the flag posted nothing: look again.
    if (lowerWorkWaiting()) {
        // On the monotonic clock: a step of the wall clock must not lengthen it.
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += static_cast<long>(ns);
        until.tv_sec += until.tv_nsec / 1000000000;
        until.tv_nsec %= 1000000000;
        while (sem_clockwait(&lowerWorkDone, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
        }
    }
    givingWay.store(false);
}

// Looks for waiting work once a budget is used up, and carries out the
// decision.
void pace(int64_t now) {
    if (!posix_apos_rx_pacing__Due(&rxRound, now)) {
        return;
    }
    switch (posix_apos_rx_pacing__Decide(&rxRound, now, lowerWorkWaiting())) {
        case posix_apos_rx_pacing_Step::Yield:
            sched_yield();
            return;
        case posix_apos_rx_pacing_Step::Give_Way:
            posix_apos_rx_pacing__Off(&rxRound, now);
            giveWay(POSIX_APOS_RX_GIVE_WAY_NS);
            break;
        case posix_apos_rx_pacing_Step::Rest:
            posix_apos_rx_pacing__Off(&rxRound, now);
            rest(rxRound.restNs);
            break;
    }
    posix_apos_rx_pacing__On(&rxRound, monotonicNs());
}

// Receives one datagram on `sock` within the reader's pacing: paces first
// (with the datagram in hand) when it was waiting. Its sender goes to
// *source as recvfrom gives it. errno is that of the receive; a datagram of
// 0 bytes leaves it at 0.
ssize_t receivePaced(int sock, void* buffer, size_t room, sockaddr_in* source) {
    socklen_t sourceLength = sizeof *source;
    errno = 0;  // a datagram of 0 bytes sets no error of its own
    ssize_t received = recvfrom(sock, buffer, room, MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(source), &sourceLength);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Nothing waiting: the reader blocks, and whatever waits runs.
        posix_apos_rx_pacing__Off(&rxRound, monotonicNs());
        errno = 0;
        received =
            recvfrom(sock, buffer, room, 0, reinterpret_cast<sockaddr*>(source), &sourceLength);
        const int error = errno;
        posix_apos_rx_pacing__On(&rxRound, monotonicNs());
        errno = error;
        return received;
    }
    const int error = errno;
    pace(monotonicNs());
    errno = error;
    return received;
}

}  // namespace

void posix_apos_binding__Give_Way_To(posix_apos_binding_Lower_Work_Check check) {
    if (check != nullptr && lowerWorkCount < kMaxLowerWork) {
        lowerWork[lowerWorkCount++] = check;
    }
}

void posix_apos_binding__Lower_Work_Done() {
    if (givingWay.exchange(false)) {
        sem_post(&lowerWorkDone);
    }
}

bool posix_apos_binding__Initialise() {
    sem_init(&lowerWorkDone, 0, 0);
    timespec tick{};
    clock_getres(CLOCK_MONOTONIC, &tick);
    rxRound.restNs = posix_apos_rx_pacing__Rest_For(static_cast<int64_t>(tick.tv_sec) * 1000000000 +
                                                    tick.tv_nsec);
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
