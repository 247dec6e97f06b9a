// The peer's command lines, read into commands or refused with a sentence.
#include "peer_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using support::Bytes;
using testing::HasSubstr;

namespace {

TEST(PeerCommands, ParsesHex) {
    EXPECT_EQ(*peer::parseHex("0a ec,02:FF"), (Bytes{0x0A, 0xEC, 0x02, 0xFF}));
    EXPECT_FALSE(peer::parseHex("0a e"));
    EXPECT_FALSE(peer::parseHex("zz"));
}

// Each command line as the prompt and --send read it: what it does, or the
// one sentence that says what is wrong and what is accepted.
TEST(PeerCommands, ReadsEachCommandOrSaysWhatIsWrongWithIt) {
    using Kind = peer::Command::Kind;
    struct Case {
        const char* line;
        Kind kind;
        uint64_t value;     // number, padding, or the datagram's size
        const char* error;  // empty when the line is a command
    } cases[] = {
        {"", Kind::Nothing, 0, ""},
        {"  up  ", Kind::Up, 0, ""},
        {"q", Kind::Quit, 0, ""},
        {"unknown", Kind::Unknown, 0, ""},
        {"unknown 0x1F", Kind::Unknown, 31, ""},
        {"pull", Kind::Pull, 0xFFFFFFFF, ""},
        {"pull 010", Kind::Pull, 10, ""},  // decimal, not octal
        {"lp 5", Kind::Lp, 5, ""},
        {"big 327495", Kind::Big, 327495, ""},  // the largest message the lock takes
        {"raw 30:01 00,00", Kind::Raw, 4, ""},
        {"bogus", Kind::Nothing, 0, "unknown command \"bogus\" (try help)"},
        {"up now", Kind::Nothing, 0, "up takes no argument (got \"now\")"},
        {"big", Kind::Nothing, 0, "big needs a value: 0 to 327495 bytes of padding"},
        {"big 400000", Kind::Nothing, 0,
         "big 400000 is out of range: give 0 to 327495 bytes of padding (a message of at most "
         "327515 bytes)"},
        {"big -1", Kind::Nothing, 0, "big \"-1\" is not a whole number: give 0 to 327495"},
        {"unknown 7x", Kind::Nothing, 0,
         "unknown EUID \"7x\" is not a whole number: give 0 to 4294967295"},
        {"pull 4294967296", Kind::Nothing, 0, "pull EUID 4294967296 is out of range"},
        {"lp", Kind::Nothing, 0, "lp needs a value: 0 to 4294967295"},
        {"raw 3", Kind::Nothing, 0,
         "raw: an odd number of hex digits (1): give two digits for every byte"},
        {"raw 0g", Kind::Nothing, 0, "raw: 'g' is not a hex digit"},
        {"raw", Kind::Nothing, 0, "raw needs the datagram's bytes as hex pairs"},
    };
    for (const Case& c : cases) {
        std::string error;
        auto command = peer::parseCommand(c.line, error);
        if (*c.error != '\0') {
            EXPECT_FALSE(command) << c.line;
            EXPECT_THAT(error, HasSubstr(c.error)) << c.line;
            continue;
        }
        ASSERT_TRUE(command) << c.line << ": " << error;
        EXPECT_EQ(command->kind, c.kind) << c.line;
        uint64_t value = c.kind == Kind::Big   ? command->padding
                         : c.kind == Kind::Raw ? command->datagram.size()
                                               : command->number;
        EXPECT_EQ(value, c.value) << c.line;
    }
    std::string error;
    auto tooBig =
        peer::parseCommand("raw " + std::string(2 * (support::kMaxDatagram + 1), 'a'), error);
    EXPECT_FALSE(tooBig);
    EXPECT_THAT(error, HasSubstr("65508 bytes do not fit in one datagram: give 1 to 65507 bytes"));
}

}  // namespace
