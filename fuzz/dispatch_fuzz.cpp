// Fuzz target: the inbound path of the PD runtime as the ELI receive thread
// runs it. Datagrams cut from the input (datagram_records.h) go through
// reassembly, and every message it completes to the dispatch, with the own
// PD up; the answers go out on the real transmit channel to a loopback peer
// on 127.0.0.1:60001 that this target plays. Run it in a network namespace of
// its own (make fuzz-smoke does), as it binds that fixed port.
//
// Checks beyond the sanitizers': the own PD stays up, whatever a sender says
// in its messages; and every datagram the peer gets is one whole platform
// status message carrying the own PD's status, from platform 1, channel 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "datagram_records.h"
#include "pdTumblerix_ELI_In.h"
#include "pdTumblerix_ELI_Support.h"
#include "pdTumblerix_PD_Manager.h"
#include "posix_apos_binding.h"
#include "reassemble.h"
#include "wire_facts.h"

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// The peer: a non-blocking socket on 127.0.0.1:60001; -1 when the port is
// taken (the answers are then not checked).
int openPeer() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(support::kPeerPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int peer = -1;

// Every datagram from one sender, as the peer sends them.
constexpr ELI_sender kSender{{127, 0, 0, 1}, support::kPeerPort};

// What the peer must get: the 4-byte fragment header of a whole message
// (platform 1, channel 1, any counter), then the platform status message
// with the own PD up.
void checkAnswers() {
    if (peer < 0) {
        return;
    }
    static const unsigned char kStatusUp[28] = {
        0x0A, 0xEC, 0x02, 0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xB3, 0x86, 0xB9, 0x0B};
    unsigned char d[65536];
    ssize_t n;
    while ((n = recv(peer, d, sizeof d, 0)) >= 0) {
        check(n == 32 && d[0] == 0x31 && d[1] == 0x01);
        check(memcmp(d + 4, kStatusUp, sizeof kStatusUp) == 0);
    }
}

void deliver(const std::vector<unsigned char>& datagram) {
    // Storage of exactly the datagram's size, so that a read beyond it is seen.
    std::vector<unsigned char> exact(datagram);
    unsigned char* message = nullptr;
    uint32_t size = 0;
    reassemble(kSender, exact.empty() ? nullptr : exact.data(), static_cast<uint32_t>(exact.size()),
               &message, &size);
    if (message != nullptr) {
        pdTumblerix_processELIMessage(message, size);  // takes and releases it
    }
    ELI_Message__PlatformStatus own = ELI_Message__PlatformStatus_DOWN;
    pdTumblerix_PD_Manager__Get_PD_Status(PD_OWN, &own);
    check(own == ELI_Message__PlatformStatus_UP);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The transmit side of the channel binding only: the receive socket is
    // this target's input, and nothing here uses timers.
    create_tx_socket();
    setup_tx_addr(&txAddr_PF_Manager, "localhost", static_cast<int>(BASE_PORT + 1));
    setup_tx_addr(&txAddr_monitoring, "localhost", APOS_MONITORING_PORT);
    pdTumblerix_ELI_Support__Initialise();
    peer = openPeer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every run from the same start: no slot assembling, PD 0 down, the own
    // PD up (which announces itself to the peer).
    reassemble__Initialise();
    pdTumblerix_PD_Manager__Initialise();
    pdTumblerix_PD_Manager__Set_PD_Status(PD_OWN, ELI_Message__PlatformStatus_UP);
    fuzz::forEachDatagram(data, size, deliver);
    checkAnswers();
    return 0;
}
