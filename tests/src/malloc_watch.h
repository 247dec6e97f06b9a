// Watches and steers malloc for the code under test, to check how much that
// code asks for and what it does when memory runs out. The test executable is
// linked with -Wl,--wrap=malloc, so every malloc call of the linked objects
// passes here (calls from inside the C library do not).
#pragma once

#include <cstddef>

namespace test {

// From now on every malloc call of this process returns null.
void failEveryMalloc();

// The largest size asked of malloc since the last reset.
void resetLargestMalloc();
size_t largestMalloc();

}  // namespace test
