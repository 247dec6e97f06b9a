// Counting forwarders in front of the C library's allocator. operator new
// reaches malloc, so C++ allocations are counted as well.
#include "alloc_counter.h"

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

extern "C" {

void* malloc(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}

void free(void* block) {
    __libc_free(block);
}

}  // extern "C"

namespace bench {

uint64_t allocationCount() {
    return allocations.load(std::memory_order_relaxed);
}

}  // namespace bench
