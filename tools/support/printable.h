// Text from the network made safe to show on a terminal: every byte outside
// printable ASCII (a control character, DEL, or a byte of 0x80 and above,
// which a terminal that is not in UTF-8 takes as a control of its own) is
// written out, so that no sender can move the cursor, clear the screen or
// ring the bell where its text is shown.
#pragma once

#include <string>

namespace support {

// Each such byte as "\xNN" (two upper-case hex digits): nothing is lost.
std::string printable(const std::string& text);

// Each such byte as one `replacement`, where the text must keep its width
// (a display of four characters).
std::string printable(const std::string& text, char replacement);

}  // namespace support
