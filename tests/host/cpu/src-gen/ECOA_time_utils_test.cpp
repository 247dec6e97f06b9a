// ECOA time services on the real clock, and the time arithmetic.
#include "ECOA_time_utils.h"

#include <gtest/gtest.h>
#include <time.h>

namespace {

// Two direct clock readings bracket the service calls, so each service's seconds must lie between
// them, ends included.
TEST(EcoaTime, ReadingsCopyTheClock) {
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    ECOA__hr_time relative{0, 0};
    ECOA__global_time absolute{0, 0}, utc{0, 0}, stamp{0, 0};
    ECOA_get_relative_local_time(&relative);
    EXPECT_EQ(ECOA_get_absolute_system_time(&absolute), 0u);
    EXPECT_EQ(ECOA_get_UTC_time(&utc), 0u);
    EXPECT_EQ(ECOA_setTimestamp(&stamp), 0u);
    clock_gettime(CLOCK_REALTIME, &after);
    // The readings have different types, so their fields are paired up to share one set of checks.
    for (auto [s, ns] :
         {std::pair{relative.seconds, relative.nanoseconds},
          std::pair{absolute.seconds, absolute.nanoseconds},
          std::pair{utc.seconds, utc.nanoseconds}, std::pair{stamp.seconds, stamp.nanoseconds}}) {
        EXPECT_GE(s, static_cast<ECOA__uint32>(before.tv_sec));
        EXPECT_LE(s, static_cast<ECOA__uint32>(after.tv_sec));
        // Nanoseconds get only a range check, because they start again from 0 if a second passes
        // between readings.
        EXPECT_LE(ns, 999999999u);
    }
}

TEST(EcoaTime, EveryResolutionIsOneMicrosecond) {
    // Starting from 9 in both fields shows that each call writes the seconds as well as the
    // nanoseconds.
    ECOA__duration a{9, 9}, b{9, 9}, c{9, 9};
    ECOA_get_relative_local_time_resolution(&a);
    ECOA_get_UTC_time_resolution(&b);
    ECOA_get_absolute_system_time_resolution(&c);
    for (const ECOA__duration& d : {a, b, c}) {
        EXPECT_EQ(d.seconds, 0u);
        EXPECT_EQ(d.nanoseconds, 1000u);
    }
}

// One row of operands and the expected result, used for subtraction and for addition.
struct Vector {
    Time_Type one, two, result;
};

TEST(EcoaTime, SubtractionBorrowsAndWraps) {
    // In the first row 200 - 500 is negative, so a second is borrowed: 1000000200 - 500 =
    // 999999700, and 5 - 1 - 3 = 1. Seconds are unsigned, so 1 - 2 wraps to 4294967295 instead of
    // going negative.
    const Vector vectors[] = {
        {{5, 200}, {3, 500}, {1, 999999700}}, {{5, 500}, {3, 200}, {2, 300}},
        {{1, 0}, {2, 0}, {4294967295u, 0}},   {{0, 0}, {0, 1}, {4294967295u, 999999999}},
        {{7, 123}, {7, 123}, {0, 0}},
    };
    // Both subtraction functions run on the same rows and must agree, though their time types
    // differ.
    for (const Vector& v : vectors) {
        Time_Type apos = ECOA__APOS__subtractTimes(v.one, v.two);
        EXPECT_EQ(apos.Seconds, v.result.Seconds) << v.one.Seconds << " - " << v.two.Seconds;
        EXPECT_EQ(apos.Nanoseconds, v.result.Nanoseconds);
        ECOA__duration d = ECOA_subtractTimes({v.one.Seconds, v.one.Nanoseconds},
                                              {v.two.Seconds, v.two.Nanoseconds});
        EXPECT_EQ(d.seconds, v.result.Seconds);
        EXPECT_EQ(d.nanoseconds, v.result.Nanoseconds);
    }
}

TEST(EcoaTime, AdditionCarriesAndWraps) {
    // The carry begins at exactly 1000000000 nanoseconds: 999999999 + 1 becomes a second and 0,
    // while 999999999 + 0 stays. In the last row 1300000000 leaves 300000000 and makes the seconds
    // 2 + 3 + 1 = 6.
    const Vector vectors[] = {
        {{1, 999999999}, {0, 1}, {2, 0}},
        {{1, 999999999}, {0, 0}, {1, 999999999}},
        {{4294967295u, 0}, {1, 0}, {0, 0}},
        {{2, 600000000}, {3, 700000000}, {6, 300000000}},
    };
    for (const Vector& v : vectors) {
        Time_Type sum = ECOA__APOS__addTimes(v.one, v.two);
        EXPECT_EQ(sum.Seconds, v.result.Seconds);
        EXPECT_EQ(sum.Nanoseconds, v.result.Nanoseconds);
    }
}

TEST(EcoaTime, MoreThanIsStrict) {
    struct Case {
        Time_Type one, two;
        ECOA__boolean8 later;
    };
    // Seconds decide first, so 2 s beats 1 s and 999999999 ns; nanoseconds matter only when the
    // seconds are equal. Equal times give 0.
    const Case cases[] = {
        {{2, 0}, {1, 999999999}, 1}, {{1, 5}, {1, 4}, 1},         {{1, 5}, {1, 5}, 0},
        {{1, 4}, {1, 5}, 0},         {{1, 999999999}, {2, 0}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ECOA__APOS__Time_More_Than(c.one, c.two), c.later)
            << c.one.Seconds << "." << c.one.Nanoseconds << " vs " << c.two.Seconds << "."
            << c.two.Nanoseconds;
    }
}

}  // namespace
