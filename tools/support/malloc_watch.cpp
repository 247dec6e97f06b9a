// malloc, calloc, realloc and free of the whole program: each records the
// request, refuses it when a test has asked for that, and otherwise passes
// it to the allocator behind. Nothing here may allocate or take a lock:
// every block of the program, the C library's own included, passes here.
#include "malloc_watch.h"

#include <array>
#include <atomic>

// The allocator behind: the C library's, or the sanitizer runtime's entry
// points when the program is built with a sanitizer (the build says which).
#if defined(MALLOC_WATCH_BEHIND_SANITIZER)
#define BEHIND(name) __interceptor_##name
#else
#define BEHIND(name) __libc_##name
#endif

extern "C" {
void* BEHIND(malloc)(size_t size);
void* BEHIND(calloc)(size_t count, size_t size);
void* BEHIND(realloc)(void* block, size_t size);
void BEHIND(free)(void* block);

// The program's own code lies between these two, as the linker places it.
extern const char __executable_start[];
extern const char etext[];
}

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

std::atomic<size_t> allocations{0};
std::atomic<size_t> largest{0};
std::atomic<bool> failingEvery{false};
std::atomic<size_t> failAny{0};

std::atomic<size_t> watchedSize{0};
std::atomic<size_t> failWatched{0};
std::array<std::atomic<void*>, 256> watched{};
std::atomic<size_t> told{0};    // watched blocks held in `watched`
std::atomic<size_t> untold{0};  // watched blocks `watched` had no room for

static_assert(std::atomic<size_t>::is_always_lock_free && std::atomic<void*>::is_always_lock_free,
              "the allocator may not take a lock");

// Takes one of the refusals left in `left`; false when none is left.
bool takeOne(std::atomic<size_t>& left) {
    size_t n = left.load(kRelaxed);
    while (n > 0 && !left.compare_exchange_weak(n, n - 1, kRelaxed)) {
    }
    return n > 0;
}

bool fromProgram(const void* caller) {
    return caller >= static_cast<const void*>(__executable_start) &&
           caller < static_cast<const void*>(etext);
}

bool isWatched(size_t size, const void* caller) {
    const size_t current = watchedSize.load(kRelaxed);
    return current != 0 && size == current && fromProgram(caller);
}

// Counts one request of `size` bytes from `caller`; true when it is to fail.
bool refuse(size_t size, const void* caller, bool watchedRequest) {
    allocations.fetch_add(1, kRelaxed);
    if (fromProgram(caller)) {
        size_t seen = largest.load(kRelaxed);
        while (size > seen && !largest.compare_exchange_weak(seen, size, kRelaxed)) {
        }
    }
    if (failingEvery.load(kRelaxed) || takeOne(failAny)) {
        return true;
    }
    return watchedRequest && takeOne(failWatched);
}

void remember(void* block) {
    for (std::atomic<void*>& slot : watched) {
        void* empty = nullptr;
        if (slot.compare_exchange_strong(empty, block)) {
            told.fetch_add(1);
            return;
        }
    }
    untold.fetch_add(1);
}

// Forgets `block` if it is watched; called before the block is released.
// Cheap while no watched block is alive,
// so that a benchmark's timings do not pay for the watch.
void forget(void* block) {
    if (block == nullptr || told.load() == 0) {
        return;
    }
    for (std::atomic<void*>& slot : watched) {
        void* expected = block;
        if (slot.compare_exchange_strong(expected, nullptr)) {
            told.fetch_sub(1);
            return;
        }
    }
}

}  // namespace

// Each function passes an unwatched request on as the last thing it does,
// a tail call, so that the allocator behind takes this function's caller as
// its own: a sanitizer tells the loader's blocks, which it never reports as
// leaks, by the caller.
extern "C" {

void* malloc(size_t size) {
    const void* caller = __builtin_return_address(0);
    const bool watch = isWatched(size, caller);
    if (refuse(size, caller, watch)) {
        return nullptr;
    }
    if (!watch) {
        return BEHIND(malloc)(size);
    }
    void* block = BEHIND(malloc)(size);
    if (block != nullptr) {
        remember(block);
    }
    return block;
}

void* calloc(size_t count, size_t size) {
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        total = static_cast<size_t>(-1);
    }
    const void* caller = __builtin_return_address(0);
    const bool watch = isWatched(total, caller);
    if (refuse(total, caller, watch)) {
        return nullptr;
    }
    if (!watch) {
        return BEHIND(calloc)(count, size);
    }
    void* block = BEHIND(calloc)(count, size);
    if (block != nullptr) {
        remember(block);
    }
    return block;
}

// A block given to realloc is no longer watched, nor is what realloc makes
// of it (the code under watch asks malloc for its blocks). It is forgotten
// before realloc may release it, so that its address, handed out again,
// cannot be mistaken for it.
void* realloc(void* block, size_t size) {
    if (refuse(size, __builtin_return_address(0), false)) {
        return nullptr;
    }
    forget(block);
    return BEHIND(realloc)(block, size);
}

void free(void* block) {
    forget(block);
    BEHIND(free)(block);
}

}  // extern "C"

namespace support {

uint64_t allocationCount() {
    return allocations.load(kRelaxed);
}

void resetLargestRequest() {
    largest.store(0, kRelaxed);
}

size_t largestRequest() {
    return largest.load(kRelaxed);
}

void failEveryAllocation() {
    failingEvery.store(true, kRelaxed);
}

void failNextAllocations(size_t count) {
    failAny.store(count, kRelaxed);
}

void watchBlocksOf(size_t size) {
    watchedSize.store(size, kRelaxed);
}

void failNextWatchedBlocks(size_t count) {
    failWatched.store(count, kRelaxed);
}

size_t liveWatchedBlocks() {
    return told.load() + untold.load();
}

}  // namespace support
