// Watches and steers the heap of the program that links it, for tests that
// check how much the code under test asks for and what it does when memory
// runs out, and for benchmarks that count the blocks an operation takes.
//
// How: linking this unit replaces malloc, calloc, realloc and free by
// definition. The program's own definitions come first in symbol lookup, so
// every call passes here, from the program's objects and from the shared C
// and C++ runtimes alike (operator new reaches malloc). Each forwards to the
// allocator that would have served it: the C library's (__libc_malloc and
// its siblings), or, in a sanitizer build, the sanitizer runtime's, so that
// its checks and reports stay whole. The other way, -Wl,--wrap=malloc, sees
// only the calls written in the linked objects and misses every block the
// C++ runtime takes; a watch that must see only the code under test asks for
// the program's own calls below instead. This unit is compiled without
// sanitizer instrumentation, since the loader and the sanitizer runtime
// allocate before the sanitizer has set up its shadow memory. A sanitizer
// serves operator new and a few C functions (strdup, say) without malloc, so
// there those blocks are not counted; the program's own malloc calls are.
//
// Link it (tumblerix::malloc_watch) only into tests and benchmarks: it holds
// no lock and allocates nothing, and every function below may be called from
// any thread. Counters are as wide as size_t: they wrap after 2^32 blocks in
// a 32-bit build.
//
//   support::resetLargestRequest();
//   feed(...);
//   EXPECT_LT(support::largestRequest(), limit);
#pragma once

#include <cstddef>
#include <cstdint>

namespace support {

// The program's own code is that of its objects and static libraries, the
// code under test among them; what the shared C and C++ runtimes ask for on
// its behalf (a std::vector's storage, say) is not, since it would blur what
// a test checks of the code it drives. The counts and the refusals below
// take every request, the largest request and the watch only the program's.

// Blocks handed out by malloc, calloc and realloc since the program started,
// by every thread (a failed request counts too).
uint64_t allocationCount();

// The largest size the program's own code (below) asked of malloc, calloc
// (count times size) or realloc since the program started or the last reset.
void resetLargestRequest();
size_t largestRequest();

// From now on every request for a block fails (returns null).
void failEveryAllocation();
// The next `count` requests for a block fail, whoever makes them; later ones
// are served again.
void failNextAllocations(size_t count);

// Watches the blocks of exactly `size` bytes that the program's own code asks
// malloc or calloc for; zero ends the watch. Blocks asked for before the call
// are not watched.
void watchBlocksOf(size_t size);
// The next `count` watched requests fail.
void failNextWatchedBlocks(size_t count);
// Watched blocks handed out and not yet freed. Up to 256 are told apart;
// any beyond that stay counted for good, so a leak is never hidden.
size_t liveWatchedBlocks();

}  // namespace support
