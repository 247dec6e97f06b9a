// The peer's decoding, building and joining of ELI messages.
#include "pf_peer_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using peer::Bytes;
using testing::HasSubstr;

namespace {

// The lock's own status message with its PD up, byte for byte.
const Bytes kPdStatusUp = {0x0A, 0xEC, 0x02, 0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
                           0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x01, 0x00, 0x00, 0x00, 0xB3, 0x86, 0xB9, 0x0B};

// The builder fills in the same deployment ID as the lock's own message, 0x0BB986B3, stored least
// significant byte first as B3 86 B9 0B. The whole message is compared, so a change to any header
// or payload byte shows up here.
TEST(PeerProtocol, BuildsTheStatusMessageAPeerSends) {
    Bytes m = peer::platformStatus(1, 1);
    EXPECT_EQ(m, kPdStatusUp);
    Bytes pull = peer::versionedDataPull(1, peer::kAllVersionedData);
    // A 20-byte header, with ID 4 at offset 8 and payload size 4 at offset 12, then the four bytes
    // of the EUID.
    EXPECT_EQ(peer::toHex(pull),
              "0A EC 02 02 01 00 00 00 04 00 00 00 04 00 00 00 00 00 00 00 FF FF FF FF");
}

// The rows cover the choices the description makes: by ID, by the fourth argument of buildMessage
// (ID 5 with a 1 there reads as a service operation), and by length. A payload of 2 bytes where 8
// are needed is reported by its size instead of decoded, and 19 bytes is one short of a header.
TEST(PeerProtocol, DescribesEachPlatformMessageByItsFields) {
    struct Case {
        Bytes message;
        const char* expected;
    } cases[] = {
        {kPdStatusUp,
         "lp 1 seq 0 payload 8: platform status: status 1 (up), deploymentID "
         "0x0BB986B3"},
        {peer::statusRequest(0), "status request"},
        {peer::unknownOperation(0, 7), "unknown operation: euid 0x00000007"},
        {peer::versionedDataPull(0, 0xFFFFFFFF), "versioned data pull: euid 0xFFFFFFFF (all)"},
        {peer::buildMessage(0, 9, {}), "unhandled ID 9"},
        {peer::buildMessage(0, 5, {}, 1), "service operation UID 5"},
        {peer::buildMessage(0, 1, {1, 0}), "platform status (payload of 2 bytes, 8 needed)"},
        {Bytes(19, 0), "too short for an ELI header (19 bytes)"},
    };
    for (auto& c : cases) {
        EXPECT_THAT(peer::describeMessage(c.message), HasSubstr(c.expected));
    }
}

TEST(PeerProtocol, PayloadSizeBeyondTheDatagramIsNotRead) {
    // The full message is 28 bytes, so cutting it to 22 leaves 22 - 20 = 2 of payload. The
    // description must go by what arrived; trusting the header's 8 would read six bytes past the
    // end.
    Bytes m = peer::platformStatus(0, 1);
    m.resize(22);  // header claims 8 payload bytes, 2 arrive
    EXPECT_THAT(peer::describeMessage(m), HasSubstr("payload of 2 bytes"));
}

TEST(PeerProtocol, FragmentsAndJoinsALongMessage) {
    Bytes big = peer::statusRequest(0, 2 * peer::kSlice);  // 20 bytes over two slices
    // Starting at the top of the 16-bit range makes the counter wrap inside one message: the
    // fragments carry 0xFFFF, 0 and 1, and the caller's variable is left at 2 for the next
    // message.
    uint16_t counter = 0xFFFF;
    auto datagrams = peer::fragmentMessage(big, 0, 1, counter);
    ASSERT_EQ(datagrams.size(), 3u);
    // The high bits of the first byte give the fragment's place: 0x00 begins, 0x10 continues, 0x20
    // ends, and 0x30 would be a message in one datagram. The low bits hold the sending platform,
    // here 0.
    EXPECT_EQ(datagrams[0][0], 0x00);
    EXPECT_EQ(datagrams[1][0], 0x10);
    EXPECT_EQ(datagrams[2][0], 0x20);
    // The 20 bytes left after two full slices, plus the 4-byte fragment header.
    EXPECT_EQ(datagrams[2].size(), 24u);
    EXPECT_EQ(datagrams[0][2], 0xFF);
    EXPECT_EQ(datagrams[1][2], 0x00);
    EXPECT_EQ(counter, 2);

    peer::Reassembler r;
    Bytes other = peer::platformStatus(1, 0);
    uint16_t c2 = 0;
    // A message comes back only with the fragment that ends it; until then the reassembler holds
    // the pieces between calls.
    EXPECT_FALSE(r.add(datagrams[0]).message);
    // A message on another channel between the fragments stays apart.
    auto single = r.add(peer::fragmentMessage(other, 0, 2, c2)[0]);
    ASSERT_TRUE(single.message);
    EXPECT_EQ(*single.message, other);
    EXPECT_FALSE(r.add(datagrams[1]).message);
    auto done = r.add(datagrams[2]);
    ASSERT_TRUE(done.message);
    EXPECT_EQ(*done.message, big);
}

TEST(PeerProtocol, RejectsFragmentsThatDoNotAddUp) {
    peer::Reassembler r;
    // Nothing is pending on channel 1 yet, so this END has nothing to complete.
    EXPECT_THAT(r.add({0x20, 1, 0, 0, 9}).note, HasSubstr("END without BEGIN"));
    // Two bytes cannot hold the 4-byte fragment header.
    EXPECT_THAT(r.add({0x01, 1}).note, HasSubstr("runt"));
    uint16_t c = 0;
    auto d = peer::fragmentMessage(peer::statusRequest(0, peer::kSlice), 0, 1, c);
    // The result is dropped because this call just opens the message that the shortened END below
    // tries to close.
    r.add(d[0]);
    Bytes shortEnd = d[1];
    shortEnd.pop_back();
    // The joined bytes come to kSlice + 19, one less than the header and its stated payload need,
    // so no message is handed out.
    auto res = r.add(shortEnd);
    EXPECT_FALSE(res.message);
    EXPECT_THAT(res.note, HasSubstr("do not add up"));
}

TEST(PeerProtocol, ParsesHex) {
    // Spaces, commas and colons may separate the pairs, and either case of digit is read.
    EXPECT_EQ(*peer::parseHex("0a ec,02:FF"), (Bytes{0x0A, 0xEC, 0x02, 0xFF}));
    EXPECT_FALSE(peer::parseHex("0a e"));
    EXPECT_FALSE(peer::parseHex("zz"));
}

}  // namespace

namespace {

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
        // An expected error means the parse must fail, so the row's kind and value go unchecked.
        // The empty line is no error: it parses to a command of kind Nothing.
        if (*c.error != '\0') {
            EXPECT_FALSE(command) << c.line;
            EXPECT_THAT(error, HasSubstr(c.error)) << c.line;
            continue;
        }
        // This has to be an ASSERT, since the lines below dereference the result.
        ASSERT_TRUE(command) << c.line << ": " << error;
        EXPECT_EQ(command->kind, c.kind) << c.line;
        // Big keeps its number in padding and raw is judged by its byte count, so "raw 30:01
        // 00,00" gives 4. Commands without an argument fall through to number, expected to be 0,
        // except pull, which defaults to 0xFFFFFFFF.
        uint64_t value = c.kind == Kind::Big   ? command->padding
                         : c.kind == Kind::Raw ? command->datagram.size()
                                               : command->number;
        EXPECT_EQ(value, c.value) << c.line;
    }
    std::string error;
    // One byte over the limit: 65508 bytes written as 131016 hex digits. The limit of 65507 is
    // what an IPv4 packet of 65535 bytes leaves after 20 bytes of IP header and 8 of UDP.
    auto tooBig =
        peer::parseCommand("raw " + std::string(2 * (peer::kMaxDatagram + 1), 'a'), error);
    EXPECT_FALSE(tooBig);
    EXPECT_THAT(error, HasSubstr("65508 bytes do not fit in one datagram: give 1 to 65507 bytes"));
}

}  // namespace
