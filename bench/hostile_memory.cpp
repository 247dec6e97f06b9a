// Fills every reassembly slot of the real lock and reads its resident memory.
#include "hostile_memory.h"

#include <unistd.h>

#include <cstdint>

#include "child_process.h"
#include "datagram_recorder.h"
#include "handled_probe.h"
#include "eli_codec.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

namespace bench {

namespace {

using support::Bytes;

// The largest message the platform sends: five full datagrams.
constexpr size_t kLargestMessage = 5 * support::kSlice;
constexpr uint8_t kSyncPlatform = 15, kSyncChannel = 255;  // the slot left alone
// At one slot per status request, the next slot's datagrams are sent only once the lock has
// answered for the last. A larger value puts more datagrams in flight at once.
constexpr int kSlotsPerSync = 1;  // 320 KiB of datagrams: within the lock's receive buffer
// The memory trace reads every slot while the budget fills (a dozen slots),
// then every 64.
constexpr int kTraceEach = 32, kTraceEvery = 64;

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

}  // namespace

double reassemblyBoundMiB() {
    return (static_cast<double>(support::kReassemblyBudget) + kLargestMessage) / (1024.0 * 1024.0);
}

double hostileReassemblyMemoryMiB(const std::string& path, MemoryTrace* trace) {
    const support::UdpEndpoint eli;
    support::RecorderOptions counting;
    counting.countOnly = true;
    support::DatagramRecorder peer(support::kPeerPort, counting);
    support::HandledProbe probe{kSyncPlatform, kSyncChannel};
    probe.answerTimeout = std::chrono::milliseconds(2000);
    support::ChildProcess lock;
    lock.consoleToNull();
    double grown = -1;
    if (eli.ok() && peer.ok() && lock.start(path)) {
        auto handled = [&] {
            return support::awaitHandled(eli, peer, probe, &lock) == support::Handled::yes;
        };
        bool up = false;
        for (int i = 0; i < 50 && !up && lock.running(); ++i) {
            usleep(100000);
            up = handled();
        }
        const long before = lock.residentKiB();
        if (trace != nullptr) {
            trace->emplace_back(0, 0);
        }
        Bytes begin(4 + support::kSlice, 0), middle(4 + support::kSlice, 0x5A);
        begin[4] = 0x0A;
        begin[5] = 0xEC;
        put32(begin, 4 + 12, static_cast<uint32_t>(kLargestMessage - support::kEliHeaderSize));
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
                eli.sendTo(support::kPdPort, begin);
                for (int m = 0; m < 4; ++m) {
                    eli.sendTo(support::kPdPort, middle);
                }
                if (++slots % kSlotsPerSync == 0) {
                    answered = handled();
                }
                if (trace != nullptr && answered &&
                    (slots <= kTraceEach || slots % kTraceEvery == 0)) {
                    trace->emplace_back(slots, lock.residentKiB() - before);
                }
            }
        }
        if (answered && handled()) {
            const long grownKiB = lock.residentKiB() - before;
            grown = static_cast<double>(grownKiB) / 1024.0;
            if (trace != nullptr) {
                trace->emplace_back(slots, grownKiB);
            }
        }
    }
    return grown;
}

}  // namespace bench
