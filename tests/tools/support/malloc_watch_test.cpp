// The heap watch the tests and benchmarks link: it sees the blocks the C++
// runtime takes as well as the program's own, refuses exactly the requests
// it is told to, and keeps the largest request and its watch of one size to
// the program's own code.
#include "malloc_watch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {

// Sizes no other code of this test asks for.
constexpr size_t kOdd = 4093;
constexpr size_t kWatched = 37;

// Hides from the compiler what becomes of a block, so that it keeps every
// request and release as written.
void* kept(void* block) {
    asm volatile("" : "+r"(block) : : "memory");
    return block;
}

// The C++ runtime's operator new reaches malloc from the shared C++ library,
// where a link-time wrap of malloc would not see it. A sanitizer serves
// operator new itself, so there only the program's own calls are counted.
TEST(MallocWatch, CountsTheBlocksOfTheCxxRuntime) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer serves operator new without malloc";
#else
    support::resetLargestRequest();
    const uint64_t before = support::allocationCount();
    void* block = kept(::operator new(kOdd));
    const uint64_t after = support::allocationCount();
    const size_t largest = support::largestRequest();
    ::operator delete(block);
    EXPECT_EQ(after - before, 1u);
    EXPECT_EQ(largest, 0u) << "the C++ runtime's request is not the program's";
#endif
}

TEST(MallocWatch, CountsMallocCallocAndRealloc) {
    support::resetLargestRequest();
    const uint64_t before = support::allocationCount();
    void* a = kept(std::malloc(10));
    void* b = kept(std::calloc(kOdd, 2));
    void* c = kept(std::realloc(a, 20));
    const uint64_t after = support::allocationCount();
    const size_t largest = support::largestRequest();
    std::free(b);
    std::free(c);
    EXPECT_EQ(after - before, 3u);
    EXPECT_EQ(largest, 2 * kOdd);
}

TEST(MallocWatch, FailsTheNextRequestsThenServesAgain) {
    support::failNextAllocations(2);
    void* first = kept(std::malloc(8));
    void* second = kept(std::calloc(1, 8));
    void* third = kept(std::malloc(8));
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    std::free(third);
}

TEST(MallocWatch, WatchesTheProgramsOwnBlocksOfOneSize) {
    support::watchBlocksOf(kWatched);
    void* mine = kept(std::malloc(kWatched));
    void* other = kept(std::malloc(kWatched + 1));
    void* runtimes = kept(::operator new(kWatched));  // asked by the C++ runtime
    const size_t live = support::liveWatchedBlocks();
    std::free(mine);
    const size_t released = support::liveWatchedBlocks();
    ::operator delete(runtimes);
    std::free(other);
    EXPECT_EQ(live, 1u);
    EXPECT_EQ(released, 0u);

    support::failNextWatchedBlocks(1);
    void* refused = kept(std::malloc(kWatched));
    void* unwatched = kept(std::malloc(kWatched + 1));
    void* served = kept(std::calloc(1, kWatched));
    const size_t liveAfter = support::liveWatchedBlocks();
    std::free(served);
    std::free(unwatched);
    support::watchBlocksOf(0);
    EXPECT_EQ(refused, nullptr);
    EXPECT_NE(unwatched, nullptr);
    EXPECT_NE(served, nullptr);
    EXPECT_EQ(liveAfter, 1u);
    EXPECT_EQ(support::liveWatchedBlocks(), 0u);
}

}  // namespace
