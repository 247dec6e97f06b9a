// malloc that records the largest request and passes it to the real one,
// until a test asks for failures.
#include "malloc_watch.h"

#include <atomic>

extern "C" void* __real_malloc(size_t size);
extern "C" void* __wrap_malloc(size_t size);

namespace {
std::atomic<bool> failing{false};
std::atomic<size_t> largest{0};
}  // namespace

void test::failEveryMalloc() {
    failing = true;
}
void test::resetLargestMalloc() {
    largest = 0;
}
size_t test::largestMalloc() {
    return largest;
}

extern "C" void* __wrap_malloc(size_t size) {
    size_t seen = largest;
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
    if (failing) {
        return nullptr;
    }
    return __real_malloc(size);
}
