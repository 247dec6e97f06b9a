// Per-kind buckets for the lines that received datagrams cause, one atomic
// word each.
//
// The bucket is kept as the time by which every line it has admitted is paid
// for (a theoretical arrival time): a line costs one interval, a full bucket
// holds BURST intervals, so a line is admitted while that time is at most
// BURST - 1 intervals ahead of now, and moves it one interval past
// max(itself, now). That is the token bucket of credit min(BURST intervals,
// earned) exactly, in one word that a compare-and-swap changes whole. The
// time is in milliseconds modulo 2^32 and compared by signed difference,
// which holds within 24 days; a kind quiet for longer than a full burst is
// set back to "never used" (the same full bucket) by the periodic report,
// which runs at least once an interval, so no difference ever gets near that.
//
// The report runs on a thread of its own, which waits for nothing but its
// semaphore: the counts and that reset must not depend on the console being
// read (a console writer blocked on a stalled reader would hold both up, and
// after 24 quiet days a kind would admit nothing). Milliseconds stay the
// unit: the interval and the burst are exact, and the reporter keeps the
// difference small.
#include "ecoaLogLimit.h"

#include <errno.h>
#include <semaphore.h>
#include <time.h>

#include "ecoaConsole.h"
#include "ecoaLog.h"

namespace {

constexpr uint64_t kNsPerMs = 1000000ull;
constexpr auto kIntervalMs = static_cast<int32_t>(ECOA_LOG_LIMIT_INTERVAL_NS / kNsPerMs);
constexpr int32_t kBurstAheadMs = static_cast<int32_t>(ECOA_LOG_LIMIT_BURST - 1) * kIntervalMs;
constexpr int32_t kFullMs = static_cast<int32_t>(ECOA_LOG_LIMIT_BURST) * kIntervalMs;
static_assert(ECOA_LOG_LIMIT_INTERVAL_NS % kNsPerMs == 0, "an interval of whole milliseconds");
static_assert(std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<ecoaLogLimit_Kind*>::is_always_lock_free,
              "no lock behind the atomics, on the 32-bit target too");

// Every kind that has been used, for the periodic report; pushed once each,
// never removed.
std::atomic<ecoaLogLimit_Kind*> listedKinds{nullptr};

// The reporter: woken by the first suppressed line of a count (a post is
// never lost, whenever it comes), else at the earliest due count, at most an
// interval apart (so that a post the platform refused delays a count by one
// interval at most).
constexpr uint64_t kLongestWaitNs = ECOA_LOG_LIMIT_INTERVAL_NS;
constexpr long kRetryNs = 100000000;  // after a wait that itself fails
std::atomic<bool> reporterRunning{false};
sem_t reporterWake;

uint32_t toMs(uint64_t ns) {
    return static_cast<uint32_t>(ns / kNsPerMs);
}

// How far the bucket's time is ahead of `now`; far behind when never used.
int32_t aheadOf(uint32_t spentUntil, uint32_t now) {
    return spentUntil == 0 ? INT32_MIN : static_cast<int32_t>(spentUntil - now);
}

// Counts one suppressed line (held at UINT32_MAX); true for the first since
// the last count was taken.
bool countSuppressed(ecoaLogLimit_Kind* kind) {
    uint32_t seen = kind->suppressed.load(std::memory_order_relaxed);
    while (seen != UINT32_MAX &&
           !kind->suppressed.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) {
    }
    return seen == 0;
}

bool decide(ecoaLogLimit_Kind* kind, uint64_t nowNs, uint32_t* suppressedBefore,
            bool* firstSuppressed) {
    const uint32_t now = toMs(nowNs);
    uint32_t spent = kind->spentUntil.load(std::memory_order_relaxed);
    for (;;) {
        const int32_t ahead = aheadOf(spent, now);
        if (ahead > kBurstAheadMs) {
            *firstSuppressed = countSuppressed(kind);
            return false;
        }
        uint32_t next = (ahead > 0 ? spent : now) + static_cast<uint32_t>(kIntervalMs);
        next = next == 0 ? 1 : next;  // 0 means never used
        if (kind->spentUntil.compare_exchange_weak(spent, next, std::memory_order_relaxed)) {
            break;
        }
    }
    *suppressedBefore = kind->suppressed.exchange(0, std::memory_order_relaxed);
    return true;
}

// The monotonic time; the last reading when the clock cannot be read, and
// then clockFailed is set until a reading succeeds.
std::atomic<bool> clockFailed{false};

uint64_t monotonicNow() {
    // Whole seconds: a 64-bit atomic is no lock-free word on the 32-bit
    // target, and the fallback needs no finer time.
    static std::atomic<uint32_t> lastSeconds{0};
    timespec t{};
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
        clockFailed.store(true, std::memory_order_relaxed);
        return static_cast<uint64_t>(lastSeconds.load(std::memory_order_relaxed)) * 1000000000ull;
    }
    clockFailed.store(false, std::memory_order_relaxed);
    lastSeconds.store(static_cast<uint32_t>(t.tv_sec), std::memory_order_relaxed);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

void* reporterMain(void*) {
    for (;;) {
        const uint64_t now = monotonicNow();
        uint64_t next = ecoaLogLimit__Report_Due(now);
        if (next < now || next - now > kLongestWaitNs) {
            next = next < now ? now : now + kLongestWaitNs;
        }
        timespec deadline{static_cast<time_t>(next / 1000000000ull),
                          static_cast<long>(next % 1000000000ull)};
        // A deadline from a stale reading has passed already: without the
        // clock, a fixed pause.
        // A wait that fails (a time-out before its deadline too) is followed
        // by a pause as well, rather than coming round again at once.
        if (clockFailed.load(std::memory_order_relaxed) ||
            (sem_clockwait(&reporterWake, CLOCK_MONOTONIC, &deadline) != 0 &&
             (errno != ETIMEDOUT || monotonicNow() < next))) {
            timespec pause{0, kRetryNs};
            nanosleep(&pause, nullptr);
        }
    }
}

void list(ecoaLogLimit_Kind* kind) {
    if (kind->listed.exchange(true)) {
        return;
    }
    ecoaLogLimit_Kind* head = listedKinds.load(std::memory_order_relaxed);
    do {
        kind->nextListed.store(head, std::memory_order_relaxed);
    } while (!listedKinds.compare_exchange_weak(head, kind, std::memory_order_release,
                                                std::memory_order_relaxed));
}

void logCount(const ecoaLogLimit_Kind* kind, uint32_t count) {
    if (kind->consoleOnly) {
        ecoaConsole__Print("%s: %u similar lines suppressed\n", kind->what,
                           static_cast<unsigned>(count));
    } else {
        logFormattedContainerLevelMessage(kind->tag, "%s: %u similar lines suppressed\n",
                                          kind->what, static_cast<unsigned>(count));
    }
}

}  // namespace

bool ecoaLogLimit__Admit_At(ecoaLogLimit_Kind* kind, uint64_t nowNs, uint32_t* suppressedBefore) {
    bool first = false;
    return decide(kind, nowNs, suppressedBefore, &first);
}

bool ecoaLogLimit__Due_At(ecoaLogLimit_Kind* kind, uint64_t nowNs, uint32_t* count,
                          uint64_t* nextNs) {
    *nextNs = UINT64_MAX;
    const uint32_t now = toMs(nowNs);
    uint32_t spent = kind->spentUntil.load(std::memory_order_relaxed);
    const int32_t ahead = aheadOf(spent, now);
    if (spent != 0 && ahead < -kFullMs) {
        // Quiet for longer than a full burst: the same as never used, and
        // kept far from the wrap of the millisecond clock. A line admitted
        // meanwhile has moved it; then it stays.
        kind->spentUntil.compare_exchange_strong(spent, 0, std::memory_order_relaxed);
    }
    if (kind->suppressed.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    if (ahead > kBurstAheadMs) {
        const uint64_t waitMs = static_cast<uint64_t>(ahead - kBurstAheadMs);
        *nextNs = (nowNs - nowNs % kNsPerMs) + waitMs * kNsPerMs;
        return false;
    }
    *count = kind->suppressed.exchange(0, std::memory_order_relaxed);
    return *count > 0;
}

uint64_t ecoaLogLimit__Report_Due(uint64_t nowNs) {
    uint64_t earliest = UINT64_MAX;
    for (ecoaLogLimit_Kind* kind = listedKinds.load(std::memory_order_acquire); kind != nullptr;
         kind = kind->nextListed.load(std::memory_order_relaxed)) {
        uint32_t count = 0;
        uint64_t next = UINT64_MAX;
        if (ecoaLogLimit__Due_At(kind, nowNs, &count, &next)) {
            logCount(kind, count);
        }
        earliest = next < earliest ? next : earliest;
    }
    return earliest;
}

bool ecoaLogLimit__Admit(ecoaLogLimit_Kind* kind) {
    if (!kind->listed.load(std::memory_order_relaxed)) {
        list(kind);
    }
    uint32_t suppressed = 0;
    bool first = false;
    if (!decide(kind, monotonicNow(), &suppressed, &first)) {
        if (first && reporterRunning.load(std::memory_order_acquire)) {
            sem_post(&reporterWake);  // its next report must know of this count
        }
        return false;
    }
    if (suppressed > 0) {
        logCount(kind, suppressed);
    }
    return true;
}

bool ecoaLogLimit__Start() {
    if (reporterRunning.load()) {
        return true;
    }
    if (sem_init(&reporterWake, 0, 0) != 0) {
        return false;
    }
    if (const int created = ecoaConsole__Create_Background_Thread(reporterMain); created != 0) {
        sem_destroy(&reporterWake);
        errno = created;
        return false;
    }
    reporterRunning.store(true, std::memory_order_release);
    return true;
}
