// Per-kind token buckets for the lines that received datagrams cause.
#include "ecoaLogLimit.h"

#include <time.h>

#include <mutex>

#include "ecoaLog.h"

namespace {

constexpr uint64_t kFullCredit = ECOA_LOG_LIMIT_BURST * ECOA_LOG_LIMIT_INTERVAL_NS;

// Guards the buckets: the ELI receive thread and the panel key listener both
// log such lines. Held for a few instructions, never while a line is written.
std::mutex bucketsLock;

uint64_t monotonicNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace

bool ecoaLogLimit__Admit_At(ecoaLogLimit_Kind* kind, uint64_t nowNs, uint32_t* suppressedBefore) {
    std::lock_guard<std::mutex> guard(bucketsLock);
    if (!kind->started) {
        kind->started = true;
        kind->credit = kFullCredit;
    } else if (nowNs > kind->last) {
        const uint64_t earned = nowNs - kind->last;
        kind->credit = earned >= kFullCredit - kind->credit ? kFullCredit : kind->credit + earned;
    }
    kind->last = nowNs;
    if (kind->credit < ECOA_LOG_LIMIT_INTERVAL_NS) {
        if (kind->suppressed != UINT32_MAX) {
            ++kind->suppressed;
        }
        return false;
    }
    kind->credit -= ECOA_LOG_LIMIT_INTERVAL_NS;
    *suppressedBefore = kind->suppressed;
    kind->suppressed = 0;
    return true;
}

bool ecoaLogLimit__Admit(ecoaLogLimit_Kind* kind) {
    uint32_t suppressed = 0;
    if (!ecoaLogLimit__Admit_At(kind, monotonicNow(), &suppressed)) {
        return false;
    }
    if (suppressed > 0) {
        logFormattedContainerLevelMessage(kind->tag, "%s: %u similar lines suppressed\n",
                                          kind->what, static_cast<unsigned>(suppressed));
    }
    return true;
}
