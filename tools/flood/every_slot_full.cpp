// Every slot filled, the peer's largest message, every slot released.
#include "every_slot_full.h"

#include <cstdio>

#include "eli_codec.h"

namespace flood {

namespace {

// With every slot filled, the peer's largest message (a status request of
// 327515 bytes in five datagrams, on a slot that holds junk too) is
// answered.
bool largestFromPeer(Session& s) {
    const uint64_t answers = s.peer.size();
    uint16_t counter = 0;
    if (!s.sendAll(support::fragmentMessage(support::statusRequest(0, support::kMaxPadding), 0, 1,
                                            counter)) ||
        !s.probe()) {
        return false;
    }
    if (s.peer.size() < answers + 3) {  // the message, and the probe's two requests
        s.fail("the peer's largest message was not answered with every slot filled");
        return false;
    }
    std::printf("  the peer's largest message, in five datagrams, answered\n");
    return true;
}

bool isProbeSlot(int plid, int chid) {
    return plid == kProbePlatform && chid == kProbeChannel;
}

}  // namespace

bool everySlotFull(Session& s) {
    std::vector<Bytes> datagrams;
    int slots = 0;
    for (int plid = 0; plid < 16; ++plid) {
        for (int chid = 0; chid < 256; ++chid) {
            if (isProbeSlot(plid, chid)) {
                continue;
            }
            datagrams.clear();
            s.traffic.fill(static_cast<uint8_t>(plid), static_cast<uint8_t>(chid), datagrams);
            if (!s.sendAll(datagrams)) {
                return false;
            }
            ++slots;
        }
    }
    if (!s.probe()) {
        return false;
    }
    const double full = s.residentMiB();
    if (!largestFromPeer(s)) {
        return false;
    }
    for (int plid = 0; plid < 16; ++plid) {
        for (int chid = 0; chid < 256; ++chid) {
            if (!isProbeSlot(plid, chid) &&
                !s.sendAll(
                    {s.traffic.release(static_cast<uint8_t>(plid), static_cast<uint8_t>(chid))})) {
                return false;
            }
        }
    }
    if (!s.probe()) {
        return false;
    }
    std::printf(
        "  %d slots sent 4 of the 5 fragments of a %zu-byte message: RSS %.1f MiB; "
        "released: RSS %.1f MiB\n",
        slots, support::kEliHeaderSize + support::kMaxPadding, full, s.residentMiB());
    return true;
}

}  // namespace flood
