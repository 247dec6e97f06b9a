// The monitoring endpoint's reading of one monitoring datagram: which kind
// of line it is (module state change, container line, module line) and its
// fields, turned into one readable line.
#pragma once

#include <string>

namespace monitor {

// "$3_..." -> "[state]     ...", "$4_tag~level/s ns:text" -> "[container] s.nnnnnnnnn tag
// level: text", "$5_pd~level/s ns:text" -> "[module]    ...", anything else "[other]".
// A final newline of the text is dropped; other control characters are shown
// as \xNN so a hostile sender cannot drive the terminal.
std::string describe(const std::string& datagram);

}  // namespace monitor
