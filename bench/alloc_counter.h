// Counts the heap allocations of the whole process, so a benchmark can show
// how many blocks an operation takes. Linking this unit into a program
// replaces malloc, calloc and realloc by counting forwarders to the C
// library's own allocator.
#pragma once

#include <cstdint>

namespace bench {

// Blocks allocated (every malloc, calloc and realloc)
// since the program started, by every thread.
uint64_t allocationCount();

}  // namespace bench
