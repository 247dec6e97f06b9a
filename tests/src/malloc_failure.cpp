// malloc that passes to the real one until a test asks for failures.
#include "malloc_failure.h"

#include <atomic>
#include <cstddef>

extern "C" void* __real_malloc(size_t size);
extern "C" void* __wrap_malloc(size_t size);

namespace {
std::atomic<bool> failing{false};
}

void test::failEveryMalloc() {
    failing = true;
}

extern "C" void* __wrap_malloc(size_t size) {
    if (failing) {
        return nullptr;
    }
    return __real_malloc(size);
}
