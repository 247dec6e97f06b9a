// The support library's namespace. `test`, its old name, still finds every
// name in it, for code that calls it that or still adds to it.
#pragma once

namespace support {}

namespace test {
using namespace support;
}  // namespace test
