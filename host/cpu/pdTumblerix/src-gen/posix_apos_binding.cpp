// The APOS message channels on UDP sockets, and the layer's start-up.
#include "posix_apos_binding.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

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

bool posix_apos_binding__Initialise() {
    posix_apos_rx_pacing__Initialise();
    create_rx_socket(&rxSock_PF_Manager, static_cast<int>(BASE_PORT));
    create_tx_socket();
    setup_tx_addr(&txAddr_PF_Manager, "localhost", static_cast<int>(BASE_PORT + 1));
    setup_tx_addr(&txAddr_monitoring, "localhost", APOS_MONITORING_PORT);
    return setup_signal_handler();
}

// A channel without its socket can neither hear nor answer the peer.
[[noreturn]] static void noSocket(int error) {
    ecoaConsole__End("pdTumblerix: socket failed for the ELI channels: %s\n", std::strerror(error));
}

void create_rx_socket(int* sock, int portNo) {
    *sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (*sock < 0) {
        noSocket(errno);
    }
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
    if (txSock < 0) {
        noSocket(errno);
    }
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
    const int looked = getaddrinfo(ip, nullptr, &hints, &found);
    if (looked == EAI_MEMORY || (looked == EAI_SYSTEM && errno == ENOMEM)) {
        // The C library's resolver may keep its configuration locked after
        // it ran out of memory: the next look-up (the monitoring address,
        // the panel's) would wait for ever. A lock that cannot name its
        // peer's host ends while a supervisor can still start it again.
        ecoaConsole__End("pdTumblerix: getaddrinfo failed for %s: out of memory\n", ip);
    }
    if (looked != 0 || found == nullptr) {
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
        // Refused for as long as the failure lasts (every log line sends
        // to monitoring): rate-limited.
        if (ECOA_LOG_LIMIT_ADMIT("GENERIC", "sendto failed", true)) {
            ecoaConsole__Line("sendto failed");
        }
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
    ssize_t received = posix_apos_rx_pacing__Receive(rxSock_PF_Manager, Msg_Buffer, room, &from);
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
        // them, and a pause for each would silence the channel: their line
        // is rate-limited, as the other lines received input causes.
        if (ECOA_LOG_LIMIT_ADMIT("GENERIC", "Receive_Message: empty datagram", true)) {
            ecoaConsole__Print("failed to receive message - errno = %d\n", error);
        }
        return;
    }
    if (ECOA_LOG_LIMIT_ADMIT("GENERIC", "Receive_Message: failed", true)) {
        ecoaConsole__Print("failed to receive message - errno = %d\n", error);
    }
    // A real failure would fail again at once: the pause keeps the reader
    // from spinning.
    Time_Type pause = {1, 0};
    Sleep_Status_Type sleepStatus;
    Sleep(&pause, &sleepStatus);
}
