// Rate limit for the log lines that received datagrams cause (refusals of
// malformed ELI fragments and messages, of messages from PDs without a
// channel, of keys the module's queue cannot take; the line of an empty
// datagram). Any local process can send those datagrams as fast as it likes,
// and every line is a synchronous console write (and most a monitoring
// datagram): on a slow or unread console the lines alone would stall the
// threads that write them. So each kind of such
// line gets a burst, then a steady rate, and when lines were suppressed the
// next one that goes out is preceded by one line that counts them:
//   "<what>: <n> similar lines suppressed\n"
// The lines that do go out are exactly the lines the caller would have
// logged. The lock's own lines (door lines, the bell, module states,
// start-up) never pass through here.
//
// Use: one ecoaLogLimit_Kind per call site, with static storage, and
//   if (ecoaLogLimit__Admit(&kind)) { log the line as before }
#pragma once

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
// kind in it. The other fields are the limiter's and start at zero.
struct ecoaLogLimit_Kind {
    const char* tag;
    const char* what;
    bool started = false;
    uint64_t credit = 0;  // earned time, ns; each line costs one interval
    uint64_t last = 0;    // time of the last decision, ns
    uint32_t suppressed = 0;
};

// The decision for one line of `kind` at `nowNs` (any clock that never goes
// back). True when the line may go out; then *suppressedBefore is the number
// of lines of this kind suppressed since the last one that went out. False
// when it is suppressed (it is counted). Thread-safe.
bool ecoaLogLimit__Admit_At(ecoaLogLimit_Kind* kind, uint64_t nowNs, uint32_t* suppressedBefore);

// The decision at the current time (CLOCK_MONOTONIC). When it admits a line
// after suppressed ones, it first logs the summary line as a container-level
// line at LOG_LEVEL_CONTAINER_LEVEL_1 with the kind's tag. True: log the line.
bool ecoaLogLimit__Admit(ecoaLogLimit_Kind* kind);
