// Fills every reassembly slot of the real lock and reads its resident memory.
#include "hostile_memory.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "bench_program.h"
#include "net_namespace.h"
#include "reassemble.h"

namespace bench {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kEliPort = 60000, kPeerPort = 60001;
constexpr uint32_t kSlice = 65503;
constexpr uint8_t kSyncPlatform = 15, kSyncChannel = 255;  // the slot left alone
constexpr int kSlotsPerSync = 1;  // 320 KiB of datagrams: within the lock's receive buffer
// The memory trace reads every slot while the budget fills (a dozen slots),
// then every 64.
constexpr int kTraceEach = 32, kTraceEvery = 64;

void sendTo(int fd, uint16_t port, const Bytes& d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// A status request from PD 0 in one datagram on the slot left alone.
Bytes statusRequest() {
    Bytes d(4 + 20, 0);
    d[0] = kSyncPlatform | 0x30;
    d[1] = kSyncChannel;
    d[4] = 0x0A;
    d[5] = 0xEC;
    d[6] = 2;
    d[7] = 2;
    put32(d, 4 + 8, 2);
    return d;
}

// Sends a status request and waits for its answer: the lock has handled
// everything sent before it. Tries three times.
bool synchronise(int eli, int peer) {
    char buf[512];
    while (recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        sendTo(eli, kEliPort, statusRequest());
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 2000) > 0 && recv(peer, buf, sizeof buf, 0) > 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

double reassemblyBoundMiB() {
    return (static_cast<double>(REASSEMBLE_MEMORY_BUDGET) + REASSEMBLE_MAX_MESSAGE_SIZE) /
           (1024.0 * 1024.0);
}

double hostileReassemblyMemoryMiB(const std::string& path, MemoryTrace* trace) {
    const int eli = loopbackUdpSocket(0);
    const int peer = loopbackUdpSocket(kPeerPort);
    Program lock;
    double grown = -1;
    if (eli >= 0 && peer >= 0 && lock.start(path, "", false)) {
        bool up = false;
        for (int i = 0; i < 50 && !up; ++i) {
            usleep(100000);
            up = synchronise(eli, peer);
        }
        const long before = lock.residentKiB();
        if (trace != nullptr) {
            trace->emplace_back(0, 0);
        }
        Bytes begin(4 + kSlice, 0), middle(4 + kSlice, 0x5A);
        begin[4] = 0x0A;
        begin[5] = 0xEC;
        put32(begin, 4 + 12, REASSEMBLE_MAX_MESSAGE_SIZE - 20);
        int slots = 0;
        bool answered = up;
        for (int plid = 0; plid < 16 && answered; ++plid) {
            for (int chid = 0; chid < 256 && answered; ++chid) {
                if (plid == kSyncPlatform && chid == kSyncChannel) {
                    continue;
                }
                begin[0] = static_cast<uint8_t>(plid);
                begin[1] = middle[1] = static_cast<uint8_t>(chid);
                middle[0] = static_cast<uint8_t>(plid | 0x10);
                sendTo(eli, kEliPort, begin);
                for (int m = 0; m < 4; ++m) {
                    sendTo(eli, kEliPort, middle);
                }
                if (++slots % kSlotsPerSync == 0) {
                    answered = synchronise(eli, peer);
                }
                if (trace != nullptr && answered &&
                    (slots <= kTraceEach || slots % kTraceEvery == 0)) {
                    trace->emplace_back(slots, lock.residentKiB() - before);
                }
            }
        }
        if (answered && synchronise(eli, peer)) {
            const long grownKiB = lock.residentKiB() - before;
            grown = static_cast<double>(grownKiB) / 1024.0;
            if (trace != nullptr) {
                trace->emplace_back(slots, grownKiB);
            }
        }
    }
    lock.stop();
    if (eli >= 0) {
        close(eli);
    }
    if (peer >= 0) {
        close(peer);
    }
    return grown;
}

}  // namespace bench
