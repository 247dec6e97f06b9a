// Text from the network shown on a terminal: nothing in it drives the
// terminal, and the hex form keeps every byte.
#include "printable.h"

#include <gtest/gtest.h>

namespace {

TEST(Printable, WritesOutEveryByteOutsidePrintableAscii) {
    struct Case {
        std::string text, hex, narrow;
    } cases[] = {
        {"--12 WAIT ~", "--12 WAIT ~", "--12 WAIT ~"},
        {"\x1b[2J\a", "\\x1B[2J\\x07", "?[2J?"},
        {"\t\r\n\x7f", "\\x09\\x0D\\x0A\\x7F", "????"},
        // A C1 control and UTF-8 alike: a terminal not in UTF-8 obeys 0x9B.
        {"\x9b"
         "2J caf\xc3\xa9",
         "\\x9B2J caf\\xC3\\xA9", "?2J caf??"},
        {std::string("a\0b", 3), "a\\x00b", "a?b"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(support::printable(c.text), c.hex) << c.hex;
        EXPECT_EQ(support::printable(c.text, '?'), c.narrow) << c.hex;
    }
}

}  // namespace
