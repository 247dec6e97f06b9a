// Rate limit for the log lines that received datagrams cause (refusals of
// malformed ELI fragments and messages, of messages from PDs without a
// channel, of keys the module's queue cannot take; the line of an empty
// datagram; a failed send of an answer). Any local process can send those
// datagrams as fast as it likes, and every line costs console room (and most
// a monitoring datagram). So each kind of such line gets a burst, then a
// steady rate, and the lines suppressed meanwhile are counted in one line:
//   "<what>: <n> similar lines suppressed\n"
// The count goes out before the next line of its kind that is admitted, or,
// when the flood has ended, as soon as a line of its kind would be admitted
// again (within one interval of the last suppressed line), reported by the
// limiter's own reporter thread (ecoaLogLimit__Start), which never waits on
// the console. Either way once:
// whoever takes the count reports it. It goes where the kind's lines go: a
// container line to monitoring and console, or a console line only.
// The lines that do go out are exactly the lines the caller would have
// logged. The lock's own lines (door lines, the bell, module states,
// start-up, its own status messages) never pass through here.
//
// No lock: the ELI receive thread (real-time) and the panel key listener (the
// lowest priority) decide for the same kinds, one of them under the ELI send
// semaphore, and on one processor a lock held by the listener would hold the
// receive thread up for as long as the threads between them run. A kind's
// whole bucket is one 32-bit word (lock-free on the 32-bit target), changed
// by compare-and-swap; its count of suppressed lines is another, taken by
// exchange.
//
// Use: at the call site, which declares the kind's state there (static
// storage, one kind per call site; a kind is listed for the periodic report
// when it is first used, and stays listed):
//   if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "ELI_In: message without header")) { log the line }
#pragma once

#include <atomic>
#include <cstdint>

// Lines of one kind that may go out at once, after a quiet spell.
constexpr uint32_t ECOA_LOG_LIMIT_BURST = 10;
// Then one line of each kind every this many nanoseconds (5 s), and with it
// at most one count of suppressed lines. With every one of the 31 kinds that
// received input can cause firing at once that is about a dozen lines, some
// 1.5 KB, a second: a small share of an 11 KB/s serial console.
constexpr uint64_t ECOA_LOG_LIMIT_INTERVAL_NS = 5000000000ull;

// One kind of line. `tag` is the formatter tag of its summary line
// ("GENERIC" or "pdTumblerix", as the kind's own lines), `what` names the
// kind in it; `consoleOnly` for a kind whose lines go to the console only
// (its count then is a plain console line). The other fields are the
// limiter's and start at zero.
struct ecoaLogLimit_Kind {
    const char* tag;
    const char* what;
    bool consoleOnly = false;
    // The bucket as a theoretical arrival time: the monotonic time in ms
    // (modulo 2^32) by which all earned lines are spent; a line is admitted
    // while it is at most BURST - 1 intervals ahead of now, and moves it one
    // interval on. 0: never used (a full burst).
    std::atomic<uint32_t> spentUntil{0};
    std::atomic<uint32_t> suppressed{0};  // since the last count that went out
    std::atomic<bool> listed{false};
    std::atomic<ecoaLogLimit_Kind*> nextListed{nullptr};
};

// The decision for one line of `kind` at `nowNs` (any clock that never goes
// back). True when the line may go out; then *suppressedBefore is the number
// of lines of this kind suppressed since the last one that went out. False
// when it is suppressed (it is counted). Any thread; takes no lock. Times are
// taken in whole milliseconds.
bool ecoaLogLimit__Admit_At(ecoaLogLimit_Kind* kind, uint64_t nowNs, uint32_t* suppressedBefore);

// The count of `kind` that is due at `nowNs`: true when lines were suppressed
// and a line of the kind would be admitted now; then *count is their number,
// taken (neither an admitted line nor another report gets it again). False
// otherwise, and *nextNs is the time at which the count falls due (UINT64_MAX
// when nothing is suppressed). Any thread; takes no lock.
bool ecoaLogLimit__Due_At(ecoaLogLimit_Kind* kind, uint64_t nowNs, uint32_t* count,
                          uint64_t* nextNs);

// Logs the due count of every listed kind where its lines go, and returns
// the earliest time another count may fall due (UINT64_MAX: none); also sets
// back the kinds quiet for longer than a full burst. The reporter's work; the
// time is CLOCK_MONOTONIC.
uint64_t ecoaLogLimit__Report_Due(uint64_t nowNs);

// Starts the reporter thread (the platform's default attributes, SIGRTMIN
// blocked): it calls ecoaLogLimit__Report_Due whenever a count falls due and
// at least once an interval. False when it cannot be created (errno says
// why). Once, from main.
bool ecoaLogLimit__Start();

// The decision at the current time (CLOCK_MONOTONIC). When it admits a line
// after suppressed ones, it first logs the summary line as a container-level
// line at LOG_LEVEL_CONTAINER_LEVEL_1 with the kind's tag (a console line for
// a console-only kind). It lists the kind on its first use; the first line it
// suppresses wakes the reporter, so that the count is reported on time.
// True: log the line.
bool ecoaLogLimit__Admit(ecoaLogLimit_Kind* kind);

// The kind of the call site where it stands, its state declared there: a
// function-local static of the lambda, one per expansion, constant-initialised
// (no guard, no lock). The arguments are those of ecoaLogLimit_Kind: tag,
// what, and optionally consoleOnly.
#define ECOA_LOG_LIMIT_KIND(...)                            \
    ([]() -> ecoaLogLimit_Kind& {                           \
        static ecoaLogLimit_Kind callSiteKind{__VA_ARGS__}; \
        return callSiteKind;                                \
    }())

// The decision for one line at its call site (ecoaLogLimit__Admit of the
// site's own kind).
#define ECOA_LOG_LIMIT_ADMIT(...) ecoaLogLimit__Admit(&ECOA_LOG_LIMIT_KIND(__VA_ARGS__))
