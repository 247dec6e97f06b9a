// Cutting messages into fragments: sizes and counts at the boundaries, header
// bytes, the counter, and running out of memory.
#include "fragment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "malloc_watch.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A message whose every byte tells its position, so misplaced slices show.
Bytes patterned(uint32_t size) {
    Bytes message(size);
    for (uint32_t i = 0; i < size; ++i) {
        // i * 7 alone repeats every 256 bytes. Adding i / 251 breaks that period: position 0 gives
        // 0, while position 256 gives 1792 + 1, whose low byte is 1.
        message[i] = static_cast<unsigned char>(i * 7 + i / 251);
    }
    return message;
}

// Owns the memory of the fragments that fragment() reported and frees it at the end of a test,
// also after a failed ASSERT. It is passed by reference, because a copy would free the same memory
// again.
struct Cut {
    std::vector<fragmentObj_t> fragments;
    uint32_t count = 0;
    ~Cut() {
        for (uint32_t i = 0; i < count; ++i) {
            free(fragments[i].fragment);
        }
    }
};

void cut(Cut& out, const Bytes& message, uint16_t* counter, uint8_t plid = 1, uint8_t chid = 1) {
    // The array always has room to spare, as fragment() gets no capacity. With a payload of 65503
    // bytes per fragment, a message of 65504 gives 1 + 2 = 3 entries for 2 fragments, and an empty
    // one gives 2 for its single fragment.
    out.fragments.assign(message.size() / PAYLOAD_SIZE + 2, fragmentObj_t{nullptr, 0});
    out.count = fragment(plid, chid, counter, message.data(), static_cast<uint32_t>(message.size()),
                         out.fragments.data());
}

struct SizeCase {
    uint32_t messageSize;
    std::vector<uint8_t> byte0;     // with plid 1
    std::vector<uint32_t> lengths;  // datagram lengths, header included
};

// GoogleTest finds this by its name and argument type and uses it to describe a failing parameter.
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.messageSize << " bytes";
}

class FragmentSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FragmentSizes, CountsLengthsPartsAndPayload) {
    const SizeCase& c = GetParam();
    const Bytes message = patterned(c.messageSize);
    uint16_t counter = 0x0102;
    Cut out;
    cut(out, message, &counter);

    // Stops on a wrong count, since the loop indexes lengths and byte0 by fragment.
    ASSERT_EQ(out.count, c.lengths.size());
    Bytes joined;
    for (uint32_t i = 0; i < out.count; ++i) {
        const fragmentObj_t& f = out.fragments[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(f.sizeOfFragment, c.lengths[i]);
        // The lower half of byte 0 is the platform, here 1. The upper half is the part: 3 for a
        // message in one fragment, 0 for the first, 1 for a middle one and 2 for the last.
        EXPECT_EQ(f.fragment[0], c.byte0[i]);
        EXPECT_EQ(f.fragment[1], 0x01);
        // The start value 0x0102 has two different bytes, so a swapped order on the wire would
        // show.
        const uint16_t stamped = static_cast<uint16_t>(0x0102 + i);
        EXPECT_EQ(f.fragment[2], stamped & 0xFF);
        EXPECT_EQ(f.fragment[3], stamped >> 8);
        joined.insert(joined.end(), f.fragment + FRAGMENT_HEADER_SIZE,
                      f.fragment + f.sizeOfFragment);
    }
    EXPECT_EQ(joined, message);
    EXPECT_EQ(counter, 0x0102 + out.count);
}

// A datagram holds at most 65507 bytes, 4 of header and 65503 of payload. One byte more, 65504,
// spills into a second datagram of 4 + 1 = 5. Exact multiples such as 131006 and 327515 must not
// add an empty last fragment.
INSTANTIATE_TEST_SUITE_P(Boundaries, FragmentSizes,
                         ::testing::Values(SizeCase{0, {0x31}, {4}}, SizeCase{28, {0x31}, {32}},
                                           SizeCase{65503, {0x31}, {65507}},
                                           SizeCase{65504, {0x01, 0x21}, {65507, 5}},
                                           SizeCase{131006, {0x01, 0x21}, {65507, 65507}},
                                           SizeCase{131007, {0x01, 0x11, 0x21}, {65507, 65507, 5}},
                                           SizeCase{327515,
                                                    {0x01, 0x11, 0x11, 0x11, 0x21},
                                                    {65507, 65507, 65507, 65507, 65507}}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             return "bytes_" + std::to_string(info.param.messageSize);
                         });

TEST(Fragment, PlatformAndChannelGoToBytesZeroAndOne) {
    uint16_t counter = 0;
    Cut out;
    // 70000 bytes need two fragments. Platform 0x0F fills its half of byte 0, so the last fragment
    // reads 0x20 + 0x0F = 0x2F.
    cut(out, patterned(70000), &counter, 0x0F, 0xFE);
    ASSERT_EQ(out.count, 2u);
    EXPECT_EQ(out.fragments[0].fragment[0], 0x0F);
    EXPECT_EQ(out.fragments[1].fragment[0], 0x2F);
    EXPECT_EQ(out.fragments[0].fragment[1], 0xFE);
    EXPECT_EQ(out.fragments[1].fragment[1], 0xFE);
}

TEST(Fragment, CounterWrapsFromFFFFToZeroAcrossFragments) {
    uint16_t counter = 0xFFFF;
    Cut out;
    cut(out, patterned(65504), &counter);
    ASSERT_EQ(out.count, 2u);
    EXPECT_EQ(out.fragments[0].fragment[2], 0xFF);
    EXPECT_EQ(out.fragments[0].fragment[3], 0xFF);
    EXPECT_EQ(out.fragments[1].fragment[2], 0x00);
    EXPECT_EQ(out.fragments[1].fragment[3], 0x00);
    EXPECT_EQ(counter, 1);
}

TEST(Fragment, CounterCarriesOnAcrossMessages) {
    // The step from 0x00FF to 0x0100 carries from the low byte into the high one.
    uint16_t counter = 0x00FF;
    Cut first, second;
    cut(first, patterned(10), &counter);
    cut(second, patterned(10), &counter);
    EXPECT_EQ(first.fragments[0].fragment[2], 0xFF);
    EXPECT_EQ(first.fragments[0].fragment[3], 0x00);
    EXPECT_EQ(second.fragments[0].fragment[2], 0x00);
    EXPECT_EQ(second.fragments[0].fragment[3], 0x01);
}

TEST(IncrementCounter, AddsOneAndWraps) {
    for (auto [before, after] :
         {std::pair<uint16_t, uint16_t>{0, 1}, {0x0102, 0x0103}, {0xFFFE, 0xFFFF}, {0xFFFF, 0}}) {
        uint16_t counter = before;
        increment_counter(&counter);
        EXPECT_EQ(counter, after) << "from " << before;
    }
}

TEST(FragmentDeathTest, OutOfMemoryEndsTheProcessWithStatusOne) {
    // In this style the statement runs in a forked child, so the failing allocations end with that
    // child and do not reach later tests.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Built beforehand, because the vector needs memory itself.
    const Bytes message = patterned(100);
    EXPECT_EXIT(
        {
            uint16_t counter = 0;
            fragmentObj_t out[1];
            support::failEveryAllocation();
            fragment(1, 1, &counter, message.data(), 100, out);
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
