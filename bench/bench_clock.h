// The benchmarks' clock: now on the monotonic clock, in nanoseconds, cheap
// enough to read around every key.
#pragma once

#include <time.h>

#include <cstdint>

namespace bench {

inline int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace bench
