// Lets a test make malloc fail for the code under test, to check what that
// code does when it runs out of memory. The test executable is linked with
// -Wl,--wrap=malloc, so every malloc call of the linked objects passes here.
#pragma once

namespace test {

// From now on every malloc call of this process returns null.
void failEveryMalloc();

}  // namespace test
