// Default values: the bytes each default leaves in a variable that held
// something else before.
#include "Defaulter.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Fills a variable with a pattern that no default has, then defaults it.
template <typename T>
T defaulted(void (*setDefault)(T*)) {
    T value;
    // A byte that the default leaves unwritten keeps 0x5A and fails the comparison. Filling by
    // memset needs T to be a plain type without constructors or pointers to own.
    memset(&value, 0x5A, sizeof value);
    setDefault(&value);
    return value;
}

// Copies the bits instead of converting the number, so floating-point values are compared by their
// exact pattern.
template <typename T, typename Bits>
Bits bitsOf(T value) {
    static_assert(sizeof(T) == sizeof(Bits), "same width");
    Bits bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST(Defaulter, SignedIntegersAreOneAboveTheMinimum) {
    // The cast compares the stored byte: 0x81 is -127, one above the minimum of -128 (0x80).
    EXPECT_EQ(static_cast<unsigned char>(defaulted(default_ECOA__int8)), 0x81);
    EXPECT_EQ(static_cast<unsigned char>(defaulted(default_Tumblerix__State)), 0x81);
    EXPECT_EQ(defaulted(default_ECOA__int16), -32767);
    EXPECT_EQ(defaulted(default_ECOA__int32), -2147483647);
    // 0x8000000000000001 is -9223372036854775807 in two's complement, one above the 64-bit
    // minimum.
    EXPECT_EQ(static_cast<uint64_t>(defaulted(default_ECOA__int64)), 0x8000000000000001ULL);
}

TEST(Defaulter, FloatingPointIsTheMostNegativeFiniteValue) {
    // 0xFF7FFFFF has the sign set, the highest finite exponent (0xFE) and a mantissa of all ones.
    // The next pattern, 0xFF800000, would already be minus infinity.
    EXPECT_EQ((bitsOf<float, uint32_t>(defaulted(default_ECOA__float32))), 0xFF7FFFFFu);
    EXPECT_EQ((bitsOf<double, uint64_t>(defaulted(default_ECOA__double64))), 0xFFEFFFFFFFFFFFFFULL);
    EXPECT_EQ(defaulted(default_ECOA__float32), -3.4028234663852886e38f);
    EXPECT_EQ(defaulted(default_ECOA__double64), -1.7976931348623157e308);
}

TEST(Defaulter, UnsignedCharactersAndDerivedTypesAreZero) {
    EXPECT_EQ(defaulted(default_ECOA__boolean8), 0);
    EXPECT_EQ(defaulted(default_ECOA__char8), 0);
    EXPECT_EQ(defaulted(default_ECOA__byte), 0);
    EXPECT_EQ(defaulted(default_ECOA__uint8), 0);
    EXPECT_EQ(defaulted(default_ECOA__uint16), 0);
    EXPECT_EQ(defaulted(default_ECOA__uint32), 0u);
    EXPECT_EQ(defaulted(default_ECOA__uint64), 0u);
    EXPECT_EQ(defaulted(default_ECOA__return_status), 0u);
    EXPECT_EQ(defaulted(default_ECOA__error_id), 0u);
    EXPECT_EQ(defaulted(default_ECOA__error_type), 0u);
    EXPECT_EQ(defaulted(default_ECOA__asset_id), 0u);
    EXPECT_EQ(defaulted(default_ECOA__asset_type), 0u);
    EXPECT_EQ(defaulted(default_ECOA__recovery_action_type), 0u);
    EXPECT_EQ(defaulted(default_ECOA__seek_whence_type), 0u);
}

TEST(Defaulter, RecordsAreZeroFieldByField) {
    const ECOA__hr_time hr = defaulted(default_ECOA__hr_time);
    const ECOA__global_time global = defaulted(default_ECOA__global_time);
    const ECOA__duration duration = defaulted(default_ECOA__duration);
    // A field left unset would hold 0x5A5A5A5A, and two of them add up to 0xB4B4B4B4, so either
    // omission gives a sum other than zero.
    EXPECT_EQ(hr.seconds + hr.nanoseconds, 0u);
    EXPECT_EQ(global.seconds + global.nanoseconds, 0u);
    EXPECT_EQ(duration.seconds + duration.nanoseconds, 0u);

    const char zeros[ECOA__LOG_MAXSIZE] = {};
    const ECOA__log log = defaulted(default_ECOA__log);
    EXPECT_EQ(log.current_size, 0u);
    // The whole array is compared, not just the current_size characters, so old content behind an
    // empty text would show.
    EXPECT_EQ(memcmp(log.data, zeros, sizeof zeros), 0);
    const ECOA__pinfo_filename name = defaulted(default_ECOA__pinfo_filename);
    EXPECT_EQ(name.current_size, 0u);
    // The same zeros serve here, which needs the array of the file name to be at least
    // ECOA__LOG_MAXSIZE bytes long.
    EXPECT_EQ(memcmp(name.data, zeros, sizeof zeros), 0);
}

}  // namespace
