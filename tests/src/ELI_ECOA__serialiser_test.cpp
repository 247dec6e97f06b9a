// Wire form of the ECOA types: the bytes written for known values, the cursor
// movement, reading the same bytes back, and texts at and beyond 256
// characters. Run on the big-endian build too, where every multi-byte value
// must still come out least significant byte first.
#include "ELI_ECOA__serialiser.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "Defaulter.h"
#include "ELI_ECOA__deserialiser.h"
#include "ELI_In__deserialiser.h"
#include "ELI_Out__serialiser.h"

namespace {

using Bytes = std::vector<unsigned char>;
// Fills a buffer before a write. If the first byte after the expected end no longer holds this
// value, the serialiser wrote too far. None of the expected forms below contains 0xEE.
constexpr unsigned char GUARD = 0xEE;

// Writes `value`, checks the bytes and that nothing follows them, then reads
// them back and checks the value's bytes and the cursor.
template <typename T>
void checkWire(const char* what, T value, void (*write)(T, unsigned char**),
               void (*read)(unsigned char**, T*), const Bytes& expected) {
    // All types share the checks below, so the trace is what tells which value failed.
    SCOPED_TRACE(what);
    // The longest form checked through this helper has 8 bytes, so 32 leave ample room for the
    // guard byte read at buffer[expected.size()].
    std::array<unsigned char, 32> buffer;
    buffer.fill(GUARD);
    unsigned char* cursor = buffer.data();
    write(value, &cursor);
    // A wrong length ends the helper here, before the bytes are compared. ASSERT returns from this
    // function only, so the calling test goes on with its next value.
    ASSERT_EQ(static_cast<size_t>(cursor - buffer.data()), expected.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + expected.size()), expected);
    EXPECT_EQ(buffer[expected.size()], GUARD);

    T back;
    // The pattern makes a byte that the read leaves out differ from the original, where a zeroed
    // variable could match by chance.
    memset(&back, 0x5A, sizeof back);
    cursor = buffer.data();
    read(&cursor, &back);
    EXPECT_EQ(static_cast<size_t>(cursor - buffer.data()), expected.size());
    // Comparing bytes instead of values lets a NaN match itself, which == would refuse, and works
    // for the time records without an operator. It suits only types without padding, because
    // padding bytes in `back` would keep 0x5A.
    EXPECT_EQ(memcmp(&back, &value, sizeof value), 0);
}

// Takes the bits as they are, so that a test can name a value no ordinary literal gives, such as a
// NaN with a chosen mantissa.
float floatFromBits(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

double doubleFromBits(uint64_t bits) {
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

TEST(Wire, SingleBytes) {
    checkWire<ECOA__boolean8>("boolean8", 1, serialise_ECOA__boolean8, deserialise_ECOA__boolean8,
                              {0x01});
    // The cast turns 0x81 into -127, a negative value whose single byte must come out unchanged.
    checkWire<ECOA__int8>("int8", static_cast<ECOA__int8>(0x81), serialise_ECOA__int8,
                          deserialise_ECOA__int8, {0x81});
    checkWire<ECOA__char8>("char8", 'a', serialise_ECOA__char8, deserialise_ECOA__char8, {0x61});
    checkWire<ECOA__byte>("byte", 0xFF, serialise_ECOA__byte, deserialise_ECOA__byte, {0xFF});
    checkWire<ECOA__uint8>("uint8", 0x7F, serialise_ECOA__uint8, deserialise_ECOA__uint8, {0x7F});
    checkWire<Tumblerix__State>("Tumblerix__State", 1, serialise_Tumblerix__State,
                                deserialise_Tumblerix__State, {0x01});
}

TEST(Wire, IntegersLeastSignificantByteFirst) {
    // -2 is 0xFFFE in two's complement, so the low byte FE comes first.
    checkWire<ECOA__int16>("int16 -2", -2, serialise_ECOA__int16, deserialise_ECOA__int16,
                           {0xFE, 0xFF});
    checkWire<ECOA__int16>("int16 0x1234", 0x1234, serialise_ECOA__int16, deserialise_ECOA__int16,
                           {0x34, 0x12});
    // Four different bytes make any wrong order visible, which a value such as 0 or -1 would hide.
    checkWire<ECOA__int32>("int32 0x01020304", 0x01020304, serialise_ECOA__int32,
                           deserialise_ECOA__int32, {0x04, 0x03, 0x02, 0x01});
    // -2147483647 is 0x80000001: its low byte 01 goes first and the byte with the sign bit last.
    checkWire<ECOA__int32>("int32 -2147483647", -2147483647, serialise_ECOA__int32,
                           deserialise_ECOA__int32, {0x01, 0x00, 0x00, 0x80});
    checkWire<ECOA__int64>("int64 0x0102030405060708", 0x0102030405060708LL, serialise_ECOA__int64,
                           deserialise_ECOA__int64,
                           {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
    checkWire<ECOA__int64>("int64 -2", -2, serialise_ECOA__int64, deserialise_ECOA__int64,
                           {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    checkWire<ECOA__uint16>("uint16", 0xABCD, serialise_ECOA__uint16, deserialise_ECOA__uint16,
                            {0xCD, 0xAB});
    checkWire<ECOA__uint32>("uint32", 0xDEADBEEF, serialise_ECOA__uint32, deserialise_ECOA__uint32,
                            {0xEF, 0xBE, 0xAD, 0xDE});
    checkWire<ECOA__uint64>("uint64 1", 1, serialise_ECOA__uint64, deserialise_ECOA__uint64,
                            {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    // With bits set only at both ends of the 64, a write that handles just the lower half would
    // lose the final 0x80.
    checkWire<ECOA__uint64>("uint64 top bit", 0x8000000000000001ULL, serialise_ECOA__uint64,
                            deserialise_ECOA__uint64,
                            {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80});
}

TEST(Wire, FloatingPointAsBitPatterns) {
    // 1.0f has the pattern 0x3F800000, which is sent like a 32-bit integer, low byte first.
    checkWire<ECOA__float32>("float32 1.0", 1.0f, serialise_ECOA__float32,
                             deserialise_ECOA__float32, {0x00, 0x00, 0x80, 0x3F});
    // 0xFF7FFFFF is the most negative finite float, the same value that default_ECOA__float32
    // sets.
    checkWire<ECOA__float32>("float32 lowest", floatFromBits(0xFF7FFFFF), serialise_ECOA__float32,
                             deserialise_ECOA__float32, {0xFF, 0xFF, 0x7F, 0xFF});
    // A signalling NaN pattern must pass unchanged: no conversion on the way.
    checkWire<ECOA__float32>("float32 NaN", floatFromBits(0x7FA00001), serialise_ECOA__float32,
                             deserialise_ECOA__float32, {0x01, 0x00, 0xA0, 0x7F});
    // 1.0 as a double is 0x3FF0000000000000, so six zero bytes come before F0 and 3F.
    checkWire<ECOA__double64>("double64 1.0", 1.0, serialise_ECOA__double64,
                              deserialise_ECOA__double64,
                              {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F});
    // 0xC004000000000000 is -2.5: the sign bit, an exponent of 1 and a mantissa of 1.25, giving
    // -(1.25 * 2).
    checkWire<ECOA__double64>("double64 -2.5", doubleFromBits(0xC004000000000000ULL),
                              serialise_ECOA__double64, deserialise_ECOA__double64,
                              {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC0});
}

TEST(Wire, TypesDefinedAsUint32) {
    using Write = void (*)(ECOA__uint32, unsigned char**);
    using Read = void (*)(unsigned char**, ECOA__uint32*);
    // One table can hold all these functions only because each type is the same as ECOA__uint32. A
    // function pointer does not convert between parameter types, so giving one of them another
    // base type stops this from compiling.
    const struct {
        const char* name;
        Write write;
        Read read;
    } types[] = {
        {"return_status", serialise_ECOA__return_status, deserialise_ECOA__return_status},
        {"error_id", serialise_ECOA__error_id, deserialise_ECOA__error_id},
        {"error_type", serialise_ECOA__error_type, deserialise_ECOA__error_type},
        {"asset_id", serialise_ECOA__asset_id, deserialise_ECOA__asset_id},
        {"asset_type", serialise_ECOA__asset_type, deserialise_ECOA__asset_type},
        {"recovery_action_type", serialise_ECOA__recovery_action_type,
         deserialise_ECOA__recovery_action_type},
        {"seek_whence_type", serialise_ECOA__seek_whence_type, deserialise_ECOA__seek_whence_type},
    };
    for (const auto& t : types) {
        checkWire<ECOA__uint32>(t.name, 0x01020304, t.write, t.read, {0x04, 0x03, 0x02, 0x01});
    }
}

TEST(Wire, TimeRecordsSecondsThenNanoseconds) {
    // Different values in the two fields show a swap of seconds and nanoseconds, which equal ones
    // would hide.
    const Bytes oneSecondTwoNanoseconds = {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
    checkWire<ECOA__hr_time>("hr_time", {1, 2}, serialise_ECOA__hr_time, deserialise_ECOA__hr_time,
                             oneSecondTwoNanoseconds);
    checkWire<ECOA__global_time>("global_time", {1, 2}, serialise_ECOA__global_time,
                                 deserialise_ECOA__global_time, oneSecondTwoNanoseconds);
    checkWire<ECOA__duration>("duration", {1, 2}, serialise_ECOA__duration,
                              deserialise_ECOA__duration, oneSecondTwoNanoseconds);
    // 999999999 is 0x3B9AC9FF, the largest count of nanoseconds below a full second. It fills all
    // four bytes of its field.
    checkWire<ECOA__hr_time>("hr_time large", {0x11223344, 999999999}, serialise_ECOA__hr_time,
                             deserialise_ECOA__hr_time,
                             {0x44, 0x33, 0x22, 0x11, 0xFF, 0xC9, 0x9A, 0x3B});
}

// The two text types share one layout; every text test runs on both.
template <typename Text>
struct TextApi;
// The primary template is declared but not defined, so a text type added to TextTypes without its
// own specialisation here fails to compile.
template <>
struct TextApi<ECOA__log> {
    static constexpr auto write = serialise_ECOA__log;
    static constexpr auto read = deserialise_ECOA__log;
};
template <>
struct TextApi<ECOA__pinfo_filename> {
    static constexpr auto write = serialise_ECOA__pinfo_filename;
    static constexpr auto read = deserialise_ECOA__pinfo_filename;
};

template <typename Text>
class WireText : public ::testing::Test {
  protected:
    // Fills the whole array whatever `size` says. A size may therefore be larger than the array,
    // as in text(300, 'q'), which changes only the announced length.
    static Text text(ECOA__uint32 size, char fill) {
        Text t;
        t.current_size = size;
        memset(t.data, fill, sizeof t.data);
        return t;
    }
    // Writes `t` into a guarded buffer; returns the bytes up to the cursor.
    static Bytes written(const Text& t) {
        // A text of 256 characters takes 4 + 256 = 260 bytes. Even 300 characters with their
        // length would need only 304, so a writer that fails to limit the size still stays inside
        // the buffer and is caught by the length check.
        std::vector<unsigned char> buffer(400, GUARD);
        unsigned char* cursor = buffer.data();
        TextApi<Text>::write(t, &cursor);
        const size_t length = static_cast<size_t>(cursor - buffer.data());
        EXPECT_EQ(buffer[length], GUARD);
        return Bytes(buffer.begin(), buffer.begin() + length);
    }
};

using TextTypes = ::testing::Types<ECOA__log, ECOA__pinfo_filename>;
// Each TYPED_TEST below runs once for every type in the list, with TypeParam standing for that
// type.
TYPED_TEST_SUITE(WireText, TextTypes);

TYPED_TEST(WireText, LengthThenExactlyThoseCharacters) {
    // The fixture is a base class that depends on TypeParam, so its members are found only through
    // this->. The 'z' filling behind "abc" must not reach the wire, and neither must a terminator.
    TypeParam abc = this->text(3, 'z');
    memcpy(abc.data, "abc", 3);
    EXPECT_EQ(this->written(abc), (Bytes{0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}));
    EXPECT_EQ(this->written(this->text(0, 'z')), (Bytes{0x00, 0x00, 0x00, 0x00}));

    // 256 is 0x00000100, so the length starts with the bytes 00 and 01. The characters then fill
    // indexes 4 to 259.
    const Bytes full = this->written(this->text(256, 'q'));
    ASSERT_EQ(full.size(), 260u);
    EXPECT_EQ(full[0], 0x00);
    EXPECT_EQ(full[1], 0x01);
    EXPECT_EQ(full[259], 'q');
}

TYPED_TEST(WireText, ReadFillsTheStartAndLeavesTheRest) {
    // The 0x2A after the three characters belongs to whatever follows the text. The read has to
    // stop before it, at 4 + 3 = 7.
    Bytes wire = {0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c', 0x2A};
    // The old size of 77 has to be replaced, while the old 'x' characters beyond the third must
    // survive.
    TypeParam back = this->text(77, 'x');
    unsigned char* cursor = wire.data();
    TextApi<TypeParam>::read(&cursor, &back);
    EXPECT_EQ(cursor, wire.data() + 7);
    EXPECT_EQ(back.current_size, 3u);
    // Three characters come from the wire and two are old ones, which shows that no terminator is
    // added.
    EXPECT_EQ(std::string(back.data, 5), "abcxx");
    EXPECT_EQ(back.data[255], 'x');
}

TYPED_TEST(WireText, SizeAbove256IsWrittenAs256) {
    // The length on the wire must be cut to 256 together with the characters. If it still said
    // 300, a reader would skip 44 bytes of the values that follow.
    const Bytes out = this->written(this->text(300, 'q'));
    ASSERT_EQ(out.size(), 260u);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x01);  // 256
    EXPECT_EQ(out[2], 0x00);
}

TYPED_TEST(WireText, SizeAbove256ReadsAtMost256Characters) {
    // 300 characters announced and present; the record keeps 256 of them and
    // the cursor moves past all 300, to the value that follows.
    Bytes wire(4 + 300 + 1, 'r');
    wire[0] = 0x2C;  // 300
    wire[1] = 0x01;
    wire[2] = 0x00;
    wire[3] = 0x00;
    // Index 304 is 4 + 300, the first byte after the announced text. Its value differs from the
    // 'r' filling, so a cursor that stopped after 256 characters would be noticed.
    wire[304] = 0x42;
    auto back = std::make_unique<TypeParam>();  // on the heap: ASan guards its end
    unsigned char* cursor = wire.data();
    TextApi<TypeParam>::read(&cursor, back.get());
    // The record must hold the limited size, not the announced 300, so that current_size never
    // reaches beyond its data.
    EXPECT_EQ(back->current_size, 256u);
    EXPECT_EQ(back->data[255], 'r');
    EXPECT_EQ(cursor, wire.data() + 304);
    EXPECT_EQ(*cursor, 0x42);
}

TEST(Wire, APayloadIsASequenceOfValuesOnOneCursor) {
    std::array<unsigned char, 16> buffer{};
    unsigned char* cursor = buffer.data();
    serialise_ECOA__uint16(0x0102, &cursor);
    serialise_ECOA__boolean8(1, &cursor);
    serialise_ECOA__int32(-2, &cursor);
    serialise_Tumblerix__State(0, &cursor);
    // 2 + 1 + 4 + 1 bytes follow each other without padding, so the int32 starts at the odd offset
    // 3 and has to be handled without relying on alignment.
    ASSERT_EQ(cursor - buffer.data(), 8);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8),
              (Bytes{0x02, 0x01, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x00}));

    ECOA__uint16 u16 = 0;
    ECOA__boolean8 b = 0;
    ECOA__int32 i32 = 0;
    // Starts at 9 so that the expected 0 can come only from the read.
    Tumblerix__State state = 9;
    // The wire carries no type marks, so values have to be read with the same types and in the
    // same order as they were written.
    cursor = buffer.data();
    deserialise_ECOA__uint16(&cursor, &u16);
    deserialise_ECOA__boolean8(&cursor, &b);
    deserialise_ECOA__int32(&cursor, &i32);
    deserialise_Tumblerix__State(&cursor, &state);
    EXPECT_EQ(cursor - buffer.data(), 8);
    EXPECT_EQ(u16, 0x0102);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(i32, -2);
    EXPECT_EQ(state, 0);
}

}  // namespace
