// Reassembly: whole messages from one or several fragments, every state
// change of a slot with the line it logs, independent slots and senders, and
// datagrams built to break the unit (short, lying about sizes, too large),
// each of which must be refused with a line and without touching memory it
// does not own.
#include "reassemble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fragment.h"
#include "malloc_watch.h"
#include "stdout_capture.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Lines = std::vector<std::string>;

// The texts the peer's operators and the monitoring side know (the tests
// below compare every line logged with them; their exact lengths are pinned
// where they are defined, in reassemble.cpp).
const std::string SECOND =
    "reassemble ERROR - received a 2nd message from same sender without completing 1st!\n";
const std::string BEGIN_NO_MARK =
    "reassemble ERROR - incorrect message format (no ECOA mark in ELI header)\n";
const std::string BEGIN_NOT_FULL =
    "reassemble ERROR - received a BEGIN message not of full size (65503)\n";
const std::string MIDDLE_BEFORE_BEGIN = "reassemble ERROR - MIDDLE received before BEGIN\n";
const std::string MIDDLE_NOT_FULL =
    "reassemble ERROR - received a MIDDLE message not of full size (65503)\n";
const std::string END_BEFORE_BEGIN = "reassemble ERROR - END received before BEGIN\n";
const std::string TOTAL_MISMATCH =
    "reassemble ERROR - Total assembled size does not match expected payload size\n";
const std::string BE_NO_MARK =
    "reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)\n";
const std::string BE_TOO_LARGE =
    "reassemble ERROR -  received a BEGIN-END message with payload size > 65503\n";
const std::string BE_SIZE_MISMATCH =
    "reassemble ERROR -  message size received is not the same as ELI Header payload size\n";
// Refusals of malformed datagrams.
const std::string SHORT_DATAGRAM =
    "reassemble ERROR - datagram shorter than the 4-byte fragment header\n";
const std::string BE_SHORT =
    "reassemble ERROR - BEGIN-END message shorter than the 20-byte ELI header\n";
const std::string BEGIN_TOO_LARGE =
    "reassemble ERROR - BEGIN message announces more than 327515 bytes\n";
const std::string BEGIN_TOO_SMALL =
    "reassemble ERROR - BEGIN message announces fewer bytes than it carries\n";
const std::string MIDDLE_PAST = "reassemble ERROR - MIDDLE message goes past the announced size\n";
const std::string OLDEST_DROPPED =
    "reassemble ERROR - dropped the oldest message under assembly to make room\n";

constexpr uint8_t BEGIN = 0x00, MIDDLE = 0x10, END = 0x20, BEGIN_END = 0x30;

// The peer's socket, which every datagram comes from unless a test says
// otherwise.
constexpr ELI_sender kPeer{{127, 0, 0, 1}, 60001};

// An ELI message of `total` bytes whose header announces `payloadSize`, with
// a payload in which every byte tells its position (so `seed` tells two
// messages apart).
Bytes eliMessage(uint32_t payloadSize, uint32_t total, unsigned char seed = 0) {
    Bytes m(total);
    for (uint32_t i = 0; i < total; ++i) {
        m[i] = static_cast<unsigned char>(i * 13 + i / 256 + seed);
    }
    const unsigned char header[20] = {0x0A,
                                      0xEC,
                                      0x02,
                                      0x02,
                                      0x01,
                                      0x00,
                                      0x00,
                                      0x00,
                                      0x01,
                                      0x00,
                                      0x00,
                                      0x00,
                                      static_cast<unsigned char>(payloadSize),
                                      static_cast<unsigned char>(payloadSize >> 8),
                                      static_cast<unsigned char>(payloadSize >> 16),
                                      static_cast<unsigned char>(payloadSize >> 24),
                                      0x00,
                                      0x00,
                                      0x00,
                                      0x00};
    memcpy(m.data(), header, total < 20 ? total : 20);
    return m;
}
Bytes eliMessage(uint32_t payloadSize) {
    return eliMessage(payloadSize, payloadSize + 20);
}

// A datagram: fragment header (counter 0) and `content`.
Bytes datagram(uint8_t part, const Bytes& content, uint8_t plid = 1, uint8_t chid = 0) {
    Bytes d(4 + content.size());
    d[0] = static_cast<unsigned char>(plid | part);
    d[1] = chid;
    std::copy(content.begin(), content.end(), d.begin() + 4);
    return d;
}

// A slice of a message, as a fragment's content.
Bytes slice(const Bytes& message, uint32_t from, uint32_t length) {
    return Bytes(message.begin() + from, message.begin() + from + length);
}

// What one call did: the message it returned and the lines it logged.
struct Outcome {
    std::optional<Bytes> message;
    Lines logged;
};

// The reassembly lines in console output: the text after the "$4_GENERIC~"
// prefix and its time stamp. Other console lines are not the unit's.
Lines reassemblyLines(const std::string& console) {
    const std::string prefix = "$4_GENERIC~Level1/";
    Lines lines;
    size_t at = 0;
    while ((at = console.find(prefix, at)) != std::string::npos) {
        const size_t text = console.find(':', at) + 1;
        const size_t end = console.find('\n', text);
        lines.push_back(console.substr(text, end + 1 - text));
        at = end;
    }
    return lines;
}

// Hands `d` from `from` to reassembly, from storage of exactly its size, so
// that AddressSanitizer reports any read beyond the datagram.
Outcome feed(const Bytes& d, ELI_sender from = kPeer) {
    std::unique_ptr<unsigned char[]> exact(new unsigned char[d.size() ? d.size() : 1]);
    if (!d.empty()) {
        memcpy(exact.get(), d.data(), d.size());
    }
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    uint32_t outSize = 12345;
    support::StdoutCapture console;
    reassemble(from, exact.get(), static_cast<uint32_t>(d.size()), &out, &outSize);
    Outcome o;
    o.logged = reassemblyLines(console.stop());
    if (out != nullptr) {
        EXPECT_NE(out, exact.get() + 4) << "the message must be a copy";
        o.message = Bytes(out, out + outSize);
        free(out);
    } else {
        EXPECT_EQ(outSize, 0u);
    }
    return o;
}

// Feeds datagrams that must all be accepted silently without completing.
void feedQuietly(const std::vector<Bytes>& datagrams, ELI_sender from = kPeer) {
    for (const Bytes& d : datagrams) {
        const Outcome o = feed(d, from);
        ASSERT_TRUE(o.logged.empty()) << o.logged[0];
        ASSERT_FALSE(o.message);
    }
}

class Reassemble : public ::testing::Test {
  protected:
    void TearDown() override { reassemble__Initialise(); }

    // A message of two full fragments and a short END, under assembly after
    // its BEGIN.
    const Bytes three = eliMessage(2 * PAYLOAD_SIZE + 100 - 20);
    Bytes threeBegin() const { return datagram(BEGIN, slice(three, 0, PAYLOAD_SIZE)); }
    Bytes threeMiddle() const { return datagram(MIDDLE, slice(three, PAYLOAD_SIZE, PAYLOAD_SIZE)); }
    Bytes threeEnd() const { return datagram(END, slice(three, 2 * PAYLOAD_SIZE, 100)); }

    // Tells whether slot (1, 0) is assembling without changing it: a short
    // MIDDLE is refused either way, with a line that depends on the state.
    bool assembling() {
        const Outcome o = feed(datagram(MIDDLE, Bytes(10)));
        EXPECT_EQ(o.logged.size(), 1u);
        return !o.logged.empty() && o.logged[0] == MIDDLE_NOT_FULL;
    }
};

TEST_F(Reassemble, BeginEndReturnsAFreshCopyAndLeavesTheSlotIdle) {
    const Bytes message = eliMessage(8);
    const Outcome o = feed(datagram(BEGIN_END, message));
    EXPECT_TRUE(o.logged.empty());
    ASSERT_TRUE(o.message);
    EXPECT_EQ(*o.message, message);
    EXPECT_FALSE(assembling());
}

TEST_F(Reassemble, HeaderOnlyMessageIsWhole) {
    const Outcome o = feed(datagram(BEGIN_END, eliMessage(0)));
    ASSERT_TRUE(o.message);
    EXPECT_EQ(o.message->size(), 20u);
}

TEST_F(Reassemble, TwoFragmentsGiveOneBufferOnTheEnd) {
    const uint32_t p = 70000;
    const Bytes message = eliMessage(p);
    feedQuietly({datagram(BEGIN, slice(message, 0, PAYLOAD_SIZE))});
    const Bytes end = datagram(END, slice(message, PAYLOAD_SIZE, p + 20 - PAYLOAD_SIZE));
    EXPECT_EQ(end.size(), p + 20 - PAYLOAD_SIZE + 4);
    const Outcome o = feed(end);
    EXPECT_TRUE(o.logged.empty());
    ASSERT_TRUE(o.message);
    EXPECT_EQ(*o.message, message);
    EXPECT_FALSE(assembling());
}

// Whatever fragmentation cuts, reassembly joins back to the same bytes.
class RoundTrip : public Reassemble, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RoundTrip, FragmentThenReassemble) {
    const Bytes message = eliMessage(GetParam() - 20);
    fragmentObj_t fragments[5];
    uint16_t counter = 0xFFFE;
    const uint32_t count = fragment(1, 1, &counter, message.data(), GetParam(), fragments);
    std::optional<Bytes> whole;
    for (uint32_t i = 0; i < count; ++i) {
        const Outcome o =
            feed(Bytes(fragments[i].fragment, fragments[i].fragment + fragments[i].sizeOfFragment));
        free(fragments[i].fragment);
        EXPECT_TRUE(o.logged.empty()) << o.logged[0];
        EXPECT_EQ(o.message.has_value(), i + 1 == count) << "fragment " << i;
        if (o.message) {
            whole = o.message;
        }
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, message);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Values(20u, 65502u, 65503u, 65504u, 131006u, 131007u, 327515u));

TEST_F(Reassemble, SlotsOfOtherChannelsAndPlatformsDoNotDisturbEachOther) {
    const Bytes small = eliMessage(8, 28, 0x55);
    feedQuietly({threeBegin()});
    const Outcome otherChannel = feed(datagram(BEGIN_END, small, 1, 2));
    const Outcome otherPlatform = feed(datagram(BEGIN_END, small, 2, 0));
    feedQuietly({threeMiddle()});
    const Outcome end = feed(threeEnd());
    ASSERT_TRUE(otherChannel.message && otherPlatform.message && end.message);
    EXPECT_EQ(*otherChannel.message, small);
    EXPECT_EQ(*otherPlatform.message, small);
    EXPECT_EQ(*end.message, three);
    EXPECT_TRUE(otherChannel.logged.empty() && otherPlatform.logged.empty() && end.logged.empty());
}

TEST_F(Reassemble, TwoMessagesUnderAssemblyInterleave) {
    const Bytes other = eliMessage(PAYLOAD_SIZE + 10 - 20, PAYLOAD_SIZE + 10, 0x33);
    feedQuietly(
        {threeBegin(), datagram(BEGIN, slice(other, 0, PAYLOAD_SIZE), 15, 255), threeMiddle()});
    const Outcome otherEnd = feed(datagram(END, slice(other, PAYLOAD_SIZE, 10), 15, 255));
    const Outcome end = feed(threeEnd());
    ASSERT_TRUE(otherEnd.message && end.message);
    EXPECT_EQ(*otherEnd.message, other);
    EXPECT_EQ(*end.message, three);
}

TEST_F(Reassemble, BitsSixAndSevenAreIgnored) {
    const Outcome o = feed(datagram(BEGIN_END | 0xC0, eliMessage(8)));
    EXPECT_TRUE(o.message);
}

// Every state change of a slot: from a start (idle, or assembling a
// three-fragment message), one fragment, the lines it logs, whether it
// completes a message, and the state it leaves.
struct Transition {
    const char* name;
    bool fromAssembling;
    Bytes fragment;
    Lines logged;
    bool returnsMessage;
    bool leavesAssembling;
};

void PrintTo(const Transition& t, std::ostream* os) {
    *os << t.name;
}

Bytes withMark(unsigned char first, unsigned char second, Bytes m) {
    m[0] = first;
    m[1] = second;
    return m;
}

std::vector<Transition> transitions() {
    const Bytes three = eliMessage(2 * PAYLOAD_SIZE + 100 - 20);
    const Bytes otherBegin =
        slice(eliMessage(PAYLOAD_SIZE + 10 - 20, PAYLOAD_SIZE + 10, 9), 0, PAYLOAD_SIZE);
    const Bytes noMark = withMark(0xEC, 0x0A, otherBegin);  // the mark's bytes swapped
    const Bytes fullMiddle = slice(three, PAYLOAD_SIZE, PAYLOAD_SIZE);
    const Bytes small = eliMessage(8);
    return {
        {"idle_valid_begin", false, datagram(BEGIN, otherBegin), {}, false, true},
        {"idle_begin_without_mark", false, datagram(BEGIN, noMark), {BEGIN_NO_MARK}, false, false},
        {"idle_begin_not_full",
         false,
         datagram(BEGIN, slice(otherBegin, 0, PAYLOAD_SIZE - 1)),
         {BEGIN_NOT_FULL},
         false,
         false},
        {"idle_middle", false, datagram(MIDDLE, fullMiddle), {MIDDLE_BEFORE_BEGIN}, false, false},
        {"idle_end", false, datagram(END, Bytes(100)), {END_BEFORE_BEGIN}, false, false},
        {"idle_valid_begin_end", false, datagram(BEGIN_END, small), {}, true, false},
        {"idle_begin_end_without_mark",
         false,
         datagram(BEGIN_END, withMark(0xEC, 0x0A, small)),
         {BE_NO_MARK},
         false,
         false},
        {"idle_begin_end_payload_65503",
         false,
         datagram(BEGIN_END, eliMessage(PAYLOAD_SIZE, 28)),
         {BE_TOO_LARGE},
         false,
         false},
        {"idle_begin_end_size_differs",
         false,
         datagram(BEGIN_END, eliMessage(8, 29)),
         {BE_SIZE_MISMATCH},
         false,
         false},
        {"assembling_valid_begin", true, datagram(BEGIN, otherBegin), {SECOND}, false, true},
        {"assembling_begin_without_mark",
         true,
         datagram(BEGIN, noMark),
         {SECOND, BEGIN_NO_MARK},
         false,
         false},
        {"assembling_valid_begin_end", true, datagram(BEGIN_END, small), {SECOND}, true, false},
        {"assembling_invalid_begin_end",
         true,
         datagram(BEGIN_END, eliMessage(8, 29)),
         {SECOND, BE_SIZE_MISMATCH},
         false,
         false},
        {"assembling_full_middle", true, datagram(MIDDLE, fullMiddle), {}, false, true},
        {"assembling_short_middle",
         true,
         datagram(MIDDLE, slice(fullMiddle, 0, 100)),
         {MIDDLE_NOT_FULL},
         false,
         true},
        {"assembling_end_one_byte_short",
         true,
         datagram(END, Bytes(PAYLOAD_SIZE + 99)),
         {TOTAL_MISMATCH},
         false,
         false},
        {"assembling_end_one_byte_long",
         true,
         datagram(END, Bytes(PAYLOAD_SIZE + 101)),
         {TOTAL_MISMATCH},
         false,
         false},
        // Fragments built to break the unit.
        {"idle_empty_datagram", false, Bytes{}, {SHORT_DATAGRAM}, false, false},
        {"assembling_three_byte_datagram",
         true,
         Bytes{0x01, 0x00, 0x00},
         {SHORT_DATAGRAM},
         false,
         true},
        {"idle_begin_end_header_only_fragment",
         false,
         datagram(BEGIN_END, {}),
         {BE_SHORT},
         false,
         false},
        {"idle_begin_end_one_byte", false, datagram(BEGIN_END, {0x0A}), {BE_SHORT}, false, false},
        {"assembling_begin_end_19_bytes",
         true,
         datagram(BEGIN_END, slice(small, 0, 19)),
         {SECOND, BE_SHORT},
         false,
         false},
        {"idle_begin_one_byte", false, datagram(BEGIN, {0x0A}), {BEGIN_NOT_FULL}, false, false},
        {"idle_begin_20_bytes",
         false,
         datagram(BEGIN, slice(small, 0, 20)),
         {BEGIN_NOT_FULL},
         false,
         false},
        {"idle_begin_payload_wraps_32_bits",
         false,
         datagram(BEGIN, slice(eliMessage(0xFFFFFFEC, PAYLOAD_SIZE), 0, PAYLOAD_SIZE)),
         {BEGIN_TOO_LARGE},
         false,
         false},
        {"idle_begin_payload_max",
         false,
         datagram(BEGIN, slice(eliMessage(0xFFFFFFFF, PAYLOAD_SIZE), 0, PAYLOAD_SIZE)),
         {BEGIN_TOO_LARGE},
         false,
         false},
        {"idle_begin_one_byte_above_largest",
         false,
         datagram(BEGIN, slice(eliMessage(327496, PAYLOAD_SIZE), 0, PAYLOAD_SIZE)),
         {BEGIN_TOO_LARGE},
         false,
         false},
        {"idle_begin_largest",
         false,
         datagram(BEGIN, slice(eliMessage(327495, PAYLOAD_SIZE), 0, PAYLOAD_SIZE)),
         {},
         false,
         true},
        {"idle_begin_announcing_header_only",
         false,
         datagram(BEGIN, slice(eliMessage(0, PAYLOAD_SIZE), 0, PAYLOAD_SIZE)),
         {BEGIN_TOO_SMALL},
         false,
         false},
        {"idle_begin_announcing_one_byte_less",
         false,
         datagram(BEGIN, slice(eliMessage(PAYLOAD_SIZE - 21, PAYLOAD_SIZE), 0, PAYLOAD_SIZE)),
         {BEGIN_TOO_SMALL},
         false,
         false},
        {"idle_begin_announcing_exactly_itself",
         false,
         datagram(BEGIN, slice(eliMessage(PAYLOAD_SIZE - 20, PAYLOAD_SIZE), 0, PAYLOAD_SIZE)),
         {},
         false,
         true},
    };
}

class SlotTransition : public Reassemble, public ::testing::WithParamInterface<Transition> {};

TEST_P(SlotTransition, LogsAndLeavesTheSlotAsItShould) {
    const Transition& t = GetParam();
    if (t.fromAssembling) {
        feedQuietly({threeBegin()});
    }
    const Outcome o = feed(t.fragment);
    EXPECT_EQ(o.logged, t.logged);
    EXPECT_EQ(o.message.has_value(), t.returnsMessage);
    EXPECT_EQ(assembling(), t.leavesAssembling);
}

INSTANTIATE_TEST_SUITE_P(Table, SlotTransition, ::testing::ValuesIn(transitions()),
                         [](const ::testing::TestParamInfo<Transition>& info) {
                             return std::string(info.param.name);
                         });

// Another sender on the peer's platform and channel: the address and port
// each tell two senders apart, whichever byte differs.
struct OtherSender {
    const char* name;
    ELI_sender sender;
};

void PrintTo(const OtherSender& o, std::ostream* os) {
    *os << o.name;
}

class TwoSenders : public Reassemble, public ::testing::WithParamInterface<OtherSender> {};

TEST_P(TwoSenders, AssembleTheirMessagesOnOneSlotApart) {
    const ELI_sender other = GetParam().sender;
    const Bytes second = eliMessage(2 * PAYLOAD_SIZE + 50 - 20, 2 * PAYLOAD_SIZE + 50, 0x44);
    feedQuietly({threeBegin()});
    feedQuietly({datagram(BEGIN, slice(second, 0, PAYLOAD_SIZE))}, other);
    feedQuietly({threeMiddle()});
    feedQuietly({datagram(MIDDLE, slice(second, PAYLOAD_SIZE, PAYLOAD_SIZE))}, other);
    const Outcome secondEnd = feed(datagram(END, slice(second, 2 * PAYLOAD_SIZE, 50)), other);
    const Outcome end = feed(threeEnd());
    EXPECT_TRUE(secondEnd.logged.empty() && end.logged.empty());
    ASSERT_TRUE(secondEnd.message && end.message);
    EXPECT_EQ(*secondEnd.message, second);
    EXPECT_EQ(*end.message, three);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, TwoSenders,
    ::testing::Values(OtherSender{"port_low_byte", {{127, 0, 0, 1}, 60002}},
                      OtherSender{"port_high_byte", {{127, 0, 0, 1}, 60001 + 256}},
                      OtherSender{"address_last_byte", {{127, 0, 0, 2}, 60001}},
                      OtherSender{"address_first_byte", {{10, 0, 0, 1}, 60001}}),
    [](const ::testing::TestParamInfo<OtherSender>& info) { return std::string(info.param.name); });

// A fragment from another socket on the peer's platform and channel, after
// the BEGIN and again after the MIDDLE of the peer's message: refused (or
// handled) as on an idle slot, with the same lines, and the peer's message
// comes out whole on its END.
struct ForeignFragment {
    const char* name;
    Bytes fragment;
    Lines logged;
    bool returnsMessage;
};

void PrintTo(const ForeignFragment& f, std::ostream* os) {
    *os << f.name;
}

std::vector<ForeignFragment> foreignFragments() {
    const Bytes begin = slice(eliMessage(PAYLOAD_SIZE + 10 - 20, PAYLOAD_SIZE + 10, 9), 0, 100);
    return {
        {"begin_not_full", datagram(BEGIN, begin), {BEGIN_NOT_FULL}, false},
        {"begin_without_mark",
         datagram(BEGIN, withMark(0xEC, 0x0A, begin)),
         {BEGIN_NO_MARK},
         false},
        {"full_middle", datagram(MIDDLE, Bytes(PAYLOAD_SIZE, 0xEE)), {MIDDLE_BEFORE_BEGIN}, false},
        {"short_middle", datagram(MIDDLE, Bytes(10, 0xEE)), {MIDDLE_BEFORE_BEGIN}, false},
        // As long as the peer's END: were it joined, it would complete the
        // message with the wrong bytes.
        {"end", datagram(END, Bytes(100, 0xEE)), {END_BEFORE_BEGIN}, false},
        {"short_begin_end", datagram(BEGIN_END, Bytes(5, 0xEE)), {BE_SHORT}, false},
        {"invalid_begin_end", datagram(BEGIN_END, eliMessage(8, 29)), {BE_SIZE_MISMATCH}, false},
        {"valid_begin_end", datagram(BEGIN_END, eliMessage(8)), {}, true},
    };
}

class ForeignOnThePeersSlot : public Reassemble,
                              public ::testing::WithParamInterface<ForeignFragment> {};

TEST_P(ForeignOnThePeersSlot, NeitherDropsNorCorruptsThePeersMessage) {
    const ForeignFragment& f = GetParam();
    const ELI_sender foreign{{127, 0, 0, 1}, 45678};
    feedQuietly({threeBegin()});
    for (const Bytes& own : {threeMiddle(), threeEnd()}) {
        const Outcome o = feed(f.fragment, foreign);
        EXPECT_EQ(o.logged, f.logged);
        EXPECT_EQ(o.message.has_value(), f.returnsMessage);
        EXPECT_EQ(reassemble__Messages_Under_Assembly(), 1u) << "the peer's message alone";
        const Outcome next = feed(own);
        EXPECT_TRUE(next.logged.empty()) << next.logged[0];
        if (next.message) {
            EXPECT_EQ(*next.message, three);
            return;
        }
    }
    ADD_FAILURE() << "the peer's message did not come out on its END";
}

INSTANTIATE_TEST_SUITE_P(Table, ForeignOnThePeersSlot, ::testing::ValuesIn(foreignFragments()),
                         [](const ::testing::TestParamInfo<ForeignFragment>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Reassemble, SecondBeginDropsTheFirstAndStartsTheNew) {
    const Bytes second = eliMessage(PAYLOAD_SIZE + 10 - 20, PAYLOAD_SIZE + 10, 0x77);
    feedQuietly({threeBegin()});
    EXPECT_EQ(feed(datagram(BEGIN, slice(second, 0, PAYLOAD_SIZE))).logged, Lines{SECOND});
    const Outcome o = feed(datagram(END, slice(second, PAYLOAD_SIZE, 10)));
    ASSERT_TRUE(o.message);
    EXPECT_EQ(*o.message, second);
}

TEST_F(Reassemble, ShortMiddleKeepsTheMessageForALaterEnd) {
    feedQuietly({threeBegin()});
    EXPECT_EQ(feed(datagram(MIDDLE, Bytes(100))).logged, Lines{MIDDLE_NOT_FULL});
    feedQuietly({threeMiddle()});
    const Outcome o = feed(threeEnd());
    ASSERT_TRUE(o.message);
    EXPECT_EQ(*o.message, three);
}

TEST_F(Reassemble, MiddlePastTheAnnouncedSizeDropsTheMessage) {
    // Announces one full fragment and ten bytes: a MIDDLE cannot fit.
    const Bytes message = eliMessage(PAYLOAD_SIZE + 10 - 20);
    feedQuietly({datagram(BEGIN, slice(message, 0, PAYLOAD_SIZE))});
    EXPECT_EQ(feed(datagram(MIDDLE, Bytes(PAYLOAD_SIZE))).logged, Lines{MIDDLE_PAST});
    EXPECT_EQ(feed(datagram(END, slice(message, PAYLOAD_SIZE, 10))).logged,
              Lines{END_BEFORE_BEGIN});
}

TEST_F(Reassemble, MiddlesOfTheLargestMessageFitExactly) {
    const Bytes message = eliMessage(REASSEMBLE_MAX_MESSAGE_SIZE - 20);
    std::vector<Bytes> firstFour = {datagram(BEGIN, slice(message, 0, PAYLOAD_SIZE))};
    for (uint32_t i = 1; i < 4; ++i) {
        firstFour.push_back(datagram(MIDDLE, slice(message, i * PAYLOAD_SIZE, PAYLOAD_SIZE)));
    }
    feedQuietly(firstFour);
    // A fifth full MIDDLE would fill the message with no END left: still in
    // bounds, so accepted; a sixth would pass the end.
    feedQuietly({datagram(MIDDLE, slice(message, 4 * PAYLOAD_SIZE, PAYLOAD_SIZE))});
    EXPECT_EQ(feed(datagram(MIDDLE, Bytes(PAYLOAD_SIZE))).logged, Lines{MIDDLE_PAST});
}

TEST_F(Reassemble, TooLargeBeginAllocatesNothing) {
    support::resetLargestRequest();
    feed(datagram(BEGIN, slice(eliMessage(0xFFFFFFFF, PAYLOAD_SIZE), 0, PAYLOAD_SIZE)));
    EXPECT_LT(support::largestRequest(), PAYLOAD_SIZE);
    support::resetLargestRequest();
    feed(datagram(BEGIN, slice(eliMessage(327495, PAYLOAD_SIZE), 0, PAYLOAD_SIZE)));
    EXPECT_EQ(support::largestRequest(), REASSEMBLE_MAX_MESSAGE_SIZE);
}

TEST_F(Reassemble, InitialiseEmptiesEverySlot) {
    feedQuietly({threeBegin(), datagram(BEGIN, slice(three, 0, PAYLOAD_SIZE), 15, 255)});
    reassemble__Initialise();
    EXPECT_FALSE(assembling());
    EXPECT_EQ(feed(datagram(END, Bytes(10), 15, 255)).logged, Lines{END_BEFORE_BEGIN});
}

// The memory budget and the count, which span every slot of every sender.
// Message n of these tests comes either from the peer on platform n / 256,
// channel n % 256, or from sender n (never the peer) on the peer's platform
// 0, channel 1.
enum class Spread { Slots, Senders };

void PrintTo(Spread spread, std::ostream* os) {
    *os << (spread == Spread::Slots ? "slots" : "senders");
}

class ReassembleBudget : public Reassemble, public ::testing::WithParamInterface<Spread> {
  protected:
    const Bytes largest = eliMessage(REASSEMBLE_MAX_MESSAGE_SIZE - 20);
    bool bySender() const { return GetParam() == Spread::Senders; }
    Bytes fragmentOf(int n, uint8_t part, const Bytes& content) const {
        return bySender() ? datagram(part, content, 0, 1)
                          : datagram(part, content, static_cast<uint8_t>(n / 256),
                                     static_cast<uint8_t>(n % 256));
    }
    ELI_sender senderOf(int n) const {
        return bySender()
                   ? ELI_sender{{10, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)},
                                static_cast<uint16_t>(50000 + n)}
                   : kPeer;
    }
    Outcome send(int n, uint8_t part, const Bytes& content) {
        return feed(fragmentOf(n, part, content), senderOf(n));
    }
    Outcome beginLargest(int n) { return send(n, BEGIN, slice(largest, 0, PAYLOAD_SIZE)); }
    // Whether message n is under assembly: a whole message from its sender
    // on its slot drops it. (Counted, not read from the lines: those of one
    // kind are rate-limited.)
    bool holds(int n) {
        const uint32_t before = reassemble__Messages_Under_Assembly();
        send(n, BEGIN_END, eliMessage(8));
        return reassemble__Messages_Under_Assembly() == before - 1;
    }
};

TEST_P(ReassembleBudget, HostileBeginsStayWithinTheBudgetAndTheOldestIsDroppedFirst) {
    constexpr uint32_t fit = REASSEMBLE_MEMORY_BUDGET / REASSEMBLE_MAX_MESSAGE_SIZE;
    std::vector<Outcome> outcomes;
    for (int n = 0; n < 100; ++n) {
        outcomes.push_back(beginLargest(n));
        ASSERT_LE(reassemble__Held_Bytes(), REASSEMBLE_MEMORY_BUDGET);
    }
    EXPECT_EQ(reassemble__Messages_Under_Assembly(), fit);
    for (uint32_t n = 0; n < fit; ++n) {
        EXPECT_TRUE(outcomes[n].logged.empty()) << "BEGIN " << n << " fits";
    }
    // The first BEGIN beyond the budget drops the first message, with the line.
    EXPECT_EQ(outcomes[fit].logged, Lines{OLDEST_DROPPED});
    EXPECT_FALSE(holds(0));
    EXPECT_FALSE(holds(99 - fit));
    for (int n = 100 - static_cast<int>(fit); n < 100; ++n) {
        EXPECT_TRUE(holds(n)) << "message " << n << " is among the newest";
    }
}

TEST_P(ReassembleBudget, SmallMessagesAreBoundedInNumber) {
    const Bytes smallest = eliMessage(PAYLOAD_SIZE - 20 + 1);  // two fragments
    for (int n = 0; n < static_cast<int>(REASSEMBLE_MAX_UNDER_ASSEMBLY) + 10; ++n) {
        send(n, BEGIN, slice(smallest, 0, PAYLOAD_SIZE));
        ASSERT_LE(reassemble__Messages_Under_Assembly(), REASSEMBLE_MAX_UNDER_ASSEMBLY);
    }
    EXPECT_EQ(reassemble__Held_Bytes(), REASSEMBLE_MAX_UNDER_ASSEMBLY * (PAYLOAD_SIZE + 1));
    EXPECT_FALSE(holds(9));
    EXPECT_TRUE(holds(10));
}

TEST_P(ReassembleBudget, ThePeersLargestMessageGetsThroughOnceTheJunkStops) {
    // Every slot of every platform, or as many senders, left holding a
    // message that never ends.
    for (int n = 0; n < 16 * 256; ++n) {
        unsigned char* out = nullptr;
        uint32_t size = 0;
        const Bytes d = fragmentOf(n, BEGIN, slice(largest, 0, PAYLOAD_SIZE));
        support::StdoutCapture console;
        reassemble(senderOf(n), d.data(), static_cast<uint32_t>(d.size()), &out, &size);
        ASSERT_EQ(out, nullptr);
    }
    ASSERT_LE(reassemble__Held_Bytes(), REASSEMBLE_MEMORY_BUDGET);
    // The peer's message on a slot that holds junk too, and junk from
    // other slots or senders between its fragments, fewer than the budget
    // holds.
    const Bytes message =
        eliMessage(REASSEMBLE_MAX_MESSAGE_SIZE - 20, REASSEMBLE_MAX_MESSAGE_SIZE, 0x77);
    fragmentObj_t fragments[5];
    uint16_t counter = 0;
    ASSERT_EQ(fragment(0, 1, &counter, message.data(), REASSEMBLE_MAX_MESSAGE_SIZE, fragments), 5u);
    std::optional<Bytes> whole;
    for (int i = 0; i < 5; ++i) {
        const Outcome o =
            feed(Bytes(fragments[i].fragment, fragments[i].fragment + fragments[i].sizeOfFragment));
        free(fragments[i].fragment);
        if (o.message) {
            whole = o.message;
        }
        beginLargest(100 + i);
        beginLargest(200 + i);
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, message);
}

INSTANTIATE_TEST_SUITE_P(Spreads, ReassembleBudget,
                         ::testing::Values(Spread::Slots, Spread::Senders),
                         [](const ::testing::TestParamInfo<Spread>& info) {
                             return info.param == Spread::Slots ? "slots" : "senders";
                         });

class ReassembleDeathTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(ReassembleDeathTest, OutOfMemoryForAnAcceptableMessageEndsWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const Bytes message = eliMessage(PAYLOAD_SIZE + 10 - 20);
    const Bytes d = GetParam() == BEGIN ? datagram(BEGIN, slice(message, 0, PAYLOAD_SIZE))
                                        : datagram(BEGIN_END, eliMessage(8));
    EXPECT_EXIT(
        {
            unsigned char* out;
            uint32_t outSize;
            support::failEveryAllocation();
            reassemble(kPeer, d.data(), static_cast<uint32_t>(d.size()), &out, &outSize);
        },
        ::testing::ExitedWithCode(1), "");
}

INSTANTIATE_TEST_SUITE_P(Parts, ReassembleDeathTest, ::testing::Values(BEGIN, BEGIN_END),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                             return info.param == BEGIN ? "begin" : "begin_end";
                         });

}  // namespace
