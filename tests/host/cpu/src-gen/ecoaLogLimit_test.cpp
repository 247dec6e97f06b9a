// The rate limit of lines caused by received datagrams: a burst, a steady
// rate after it, the count of suppressed lines, and kinds independent of
// one another.
#include "ecoaLogLimit.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "posix_apos_binding.h"
#include "stdout_capture.h"

namespace {

constexpr uint64_t kSecond = 1000000000ull;

// What one decision said: admitted, and the count reported with it.
struct Decision {
    bool admitted;
    uint32_t suppressedBefore;
};

Decision decide(ecoaLogLimit_Kind& kind, uint64_t at) {
    uint32_t suppressed = 12345;
    const bool admitted = ecoaLogLimit__Admit_At(&kind, at, &suppressed);
    return {admitted, admitted ? suppressed : 0};
}

TEST(LogLimit, BurstThenOneLineEachIntervalWithTheCountOfThoseSuppressed) {
    ecoaLogLimit_Kind kind{"GENERIC", "test"};
    const uint64_t t0 = 1000 * kSecond;
    for (uint32_t i = 0; i < ECOA_LOG_LIMIT_BURST; ++i) {
        const Decision d = decide(kind, t0);
        EXPECT_TRUE(d.admitted) << "line " << i << " of the burst";
        EXPECT_EQ(d.suppressedBefore, 0u);
    }
    for (int i = 0; i < 500; ++i) {
        EXPECT_FALSE(decide(kind, t0 + static_cast<uint64_t>(i) * 1000).admitted);
    }
    // One interval on, one line goes out and reports the 500 before it.
    EXPECT_FALSE(decide(kind, t0 + ECOA_LOG_LIMIT_INTERVAL_NS - 1).admitted);
    Decision d = decide(kind, t0 + ECOA_LOG_LIMIT_INTERVAL_NS);
    EXPECT_TRUE(d.admitted);
    EXPECT_EQ(d.suppressedBefore, 501u);
    // Steady: a line every millisecond for a minute gets one through every
    // interval, no more.
    uint32_t admitted = 0;
    const uint64_t t1 = t0 + ECOA_LOG_LIMIT_INTERVAL_NS;
    for (uint64_t t = t1 + kSecond / 1000; t <= t1 + 60 * kSecond; t += kSecond / 1000) {
        admitted += decide(kind, t).admitted ? 1 : 0;
    }
    EXPECT_EQ(admitted, 60 * kSecond / ECOA_LOG_LIMIT_INTERVAL_NS);
}

TEST(LogLimit, QuietSpellRefillsTheBurstButNoMore) {
    ecoaLogLimit_Kind kind{"GENERIC", "test"};
    for (uint32_t i = 0; i < ECOA_LOG_LIMIT_BURST + 3; ++i) {
        decide(kind, 0);
    }
    const uint64_t later = 3600 * kSecond;
    Decision d = decide(kind, later);
    EXPECT_TRUE(d.admitted);
    EXPECT_EQ(d.suppressedBefore, 3u);
    uint32_t admitted = 1;
    while (decide(kind, later).admitted) {
        ++admitted;
    }
    EXPECT_EQ(admitted, ECOA_LOG_LIMIT_BURST);
}

TEST(LogLimit, KindsAreIndependent) {
    ecoaLogLimit_Kind flooded{"GENERIC", "flooded"};
    ecoaLogLimit_Kind other{"GENERIC", "other"};
    for (int i = 0; i < 1000; ++i) {
        decide(flooded, 0);
    }
    EXPECT_TRUE(decide(other, 0).admitted) << "the first line of another kind goes out";
}

// The summary line, as the console gets it: with the kind's tag, before the
// line that is admitted. (Monitoring gets the same line; the sink is tested
// with the other log lines.)
TEST(LogLimit, AdmittingAfterSuppressedLinesFirstLogsTheirCount) {
    create_tx_socket();
    setup_tx_addr(&txAddr_monitoring, "localhost", 60421);
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const uint64_t now = static_cast<uint64_t>(t.tv_sec) * kSecond + t.tv_nsec;
    ecoaLogLimit_Kind kind{"pdTumblerix", "ELI_In: test kind"};
    for (uint32_t i = 0; i < ECOA_LOG_LIMIT_BURST + 7; ++i) {
        decide(kind, now - 100 * kSecond);  // long enough ago to have earned a line since
    }
    test::StdoutCapture console;
    EXPECT_TRUE(ecoaLogLimit__Admit(&kind));
    const std::string printed = console.stop();
    const std::string prefix = "$4_pdTumblerix~Level1/";
    const std::string text = ":ELI_In: test kind: 7 similar lines suppressed\n";
    ASSERT_GT(printed.size(), prefix.size() + text.size()) << printed;
    EXPECT_EQ(printed.substr(0, prefix.size()), prefix);
    EXPECT_EQ(printed.substr(printed.size() - text.size()), text);
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line";

    test::StdoutCapture quiet;
    EXPECT_TRUE(ecoaLogLimit__Admit(&kind));
    EXPECT_EQ(quiet.stop(), "") << "nothing was suppressed since";
}

}  // namespace
