// The toolkit's decoding, building, cutting and joining of ELI messages.
#include "eli_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using support::Bytes;
using testing::HasSubstr;

namespace {

// The lock's own status message with its PD up, byte for byte.
const Bytes kPdStatusUp = {0x0A, 0xEC, 0x02, 0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
                           0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x01, 0x00, 0x00, 0x00, 0xB3, 0x86, 0xB9, 0x0B};

// Compared byte for byte, so field order and byte order are both fixed: a 20-byte header, then the
// payload. Numbers go low byte first, so the deploymentID 0x0BB986B3 ends the status message as B3
// 86 B9 0B.
TEST(EliCodec, BuildsTheStatusMessageAPeerSends) {
    Bytes m = support::platformStatus(1, 1);
    EXPECT_EQ(m, kPdStatusUp);
    Bytes pull = support::versionedDataPull(1, support::kAllVersionedData);
    EXPECT_EQ(support::toHex(pull),
              "0A EC 02 02 01 00 00 00 04 00 00 00 04 00 00 00 00 00 00 00 FF FF FF FF");
}

// Each expected text need only occur somewhere in the description. The last two cases sit on the
// length limits: a status payload of 2 bytes where 8 are needed, and 19 bytes, one short of a
// header.
TEST(EliCodec, DescribesEachPlatformMessageByItsFields) {
    struct Case {
        Bytes message;
        const char* expected;
    } cases[] = {
        {kPdStatusUp,
         "lp 1 seq 0 payload 8: platform status: status 1 (up), deploymentID "
         "0x0BB986B3"},
        {support::statusRequest(0), "status request"},
        {support::unknownOperation(0, 7), "unknown operation: euid 0x00000007"},
        {support::versionedDataPull(0, 0xFFFFFFFF), "versioned data pull: euid 0xFFFFFFFF (all)"},
        {support::buildMessage(0, 9, {}), "unhandled ID 9"},
        {support::buildMessage(0, 5, {}, 1), "service operation UID 5"},
        {support::buildMessage(0, 1, {1, 0}), "platform status (payload of 2 bytes, 8 needed)"},
        {Bytes(19, 0), "too short for an ELI header (19 bytes)"},
    };
    for (auto& c : cases) {
        EXPECT_THAT(support::describeMessage(c.message), HasSubstr(c.expected));
    }
}

TEST(EliCodec, PayloadSizeBeyondTheDatagramIsNotRead) {
    Bytes m = support::platformStatus(0, 1);
    // 20 header bytes and 2 of payload remain, so the description must go by what arrived, not by
    // the size field.
    m.resize(22);  // header claims 8 payload bytes, 2 arrive
    EXPECT_THAT(support::describeMessage(m), HasSubstr("payload of 2 bytes"));
}

TEST(EliCodec, FragmentsAndJoinsALongMessage) {
    Bytes big = support::statusRequest(0, 2 * support::kSlice);  // 20 bytes over two slices
    // Starts at the top of its range to test the wrap: the three datagrams take 0xFFFF, 0 and 1,
    // which leaves 2 for the next message.
    uint16_t counter = 0xFFFF;
    auto datagrams = support::fragmentMessage(big, 0, 1, counter);
    ASSERT_EQ(datagrams.size(), 3u);
    EXPECT_EQ(datagrams[0][0], 0x00);
    EXPECT_EQ(datagrams[1][0], 0x10);
    EXPECT_EQ(datagrams[2][0], 0x20);
    // The last 20 bytes of the message behind a 4-byte fragment header.
    EXPECT_EQ(datagrams[2].size(), 24u);
    EXPECT_EQ(datagrams[0][2], 0xFF);
    EXPECT_EQ(datagrams[1][2], 0x00);
    EXPECT_EQ(counter, 2);

    support::Reassembler r;
    Bytes other = support::platformStatus(1, 0);
    uint16_t c2 = 0;
    EXPECT_FALSE(r.add(datagrams[0]).message);
    // A message on another channel between the fragments stays apart.
    auto single = r.add(support::fragmentMessage(other, 0, 2, c2)[0]);
    ASSERT_TRUE(single.message);
    EXPECT_EQ(*single.message, other);
    // The middle fragment completes nothing; the message is handed out only when the END fragment,
    // first byte 0x20, arrives.
    EXPECT_FALSE(r.add(datagrams[1]).message);
    auto done = r.add(datagrams[2]);
    ASSERT_TRUE(done.message);
    EXPECT_EQ(*done.message, big);
}

TEST(EliCodec, RejectsFragmentsThatDoNotAddUp) {
    support::Reassembler r;
    EXPECT_THAT(r.add({0x20, 1, 0, 0, 9}).note, HasSubstr("END without BEGIN"));
    // Two bytes cannot hold the 4-byte fragment header.
    EXPECT_THAT(r.add({0x01, 1}).note, HasSubstr("runt"));
    uint16_t c = 0;
    auto d = support::fragmentMessage(support::statusRequest(0, support::kSlice), 0, 1, c);
    r.add(d[0]);
    Bytes shortEnd = d[1];
    // The END now brings 19 of the 20 bytes still due, so the joined length is one short and no
    // message may come out.
    shortEnd.pop_back();
    auto res = r.add(shortEnd);
    EXPECT_FALSE(res.message);
    EXPECT_THAT(res.note, HasSubstr("do not add up"));
}

}  // namespace
