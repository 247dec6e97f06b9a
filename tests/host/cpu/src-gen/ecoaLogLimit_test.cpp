// The rate limit of lines caused by received datagrams: a burst, a steady
// rate after it, the count of suppressed lines, and kinds independent of
// one another.
#include "ecoaLogLimit.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "posix_apos_binding.h"
#include "stdout_capture.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

namespace {

using namespace std::chrono_literals;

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
    setup_tx_addr(&txAddr_monitoring, "localhost", support::kMonitoringPort);
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const uint64_t now = static_cast<uint64_t>(t.tv_sec) * kSecond + t.tv_nsec;
    static ecoaLogLimit_Kind kind{"pdTumblerix", "ELI_In: test kind"};  // listed once used
    for (uint32_t i = 0; i < ECOA_LOG_LIMIT_BURST + 7; ++i) {
        decide(kind, now - 100 * kSecond);  // long enough ago to have earned a line since
    }
    support::StdoutCapture console;
    EXPECT_TRUE(ecoaLogLimit__Admit(&kind));
    const std::string printed = console.stop();
    const std::string prefix = "$4_pdTumblerix~Level1/";
    const std::string text = ":ELI_In: test kind: 7 similar lines suppressed\n";
    ASSERT_GT(printed.size(), prefix.size() + text.size()) << printed;
    EXPECT_EQ(printed.substr(0, prefix.size()), prefix);
    EXPECT_EQ(printed.substr(printed.size() - text.size()), text);
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line";

    support::StdoutCapture quiet;
    EXPECT_TRUE(ecoaLogLimit__Admit(&kind));
    EXPECT_EQ(quiet.stop(), "") << "nothing was suppressed since";
}

// Threads deciding for one kind at once: at one instant exactly the burst is
// admitted, and every other line is counted, once, whoever takes the count.
TEST(LogLimit, ConcurrentDecisionsAdmitTheBudgetAndCountEverySuppressedLine) {
    constexpr int kThreads = 8;
    constexpr uint32_t kLines = 20000;
    ecoaLogLimit_Kind kind{"GENERIC", "hammered"};
    const uint64_t t0 = 1000 * kSecond;
    std::atomic<uint32_t> admitted{0};
    std::atomic<uint32_t> counted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (uint32_t i = 0; i < kLines; ++i) {
                const Decision d = decide(kind, t0);
                admitted += d.admitted ? 1 : 0;
                counted += d.suppressedBefore;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(admitted.load(), ECOA_LOG_LIMIT_BURST);
    const Decision later = decide(kind, t0 + ECOA_LOG_LIMIT_INTERVAL_NS);
    EXPECT_TRUE(later.admitted);
    EXPECT_EQ(counted.load() + later.suppressedBefore, kThreads * kLines - ECOA_LOG_LIMIT_BURST);

    // Over time, with the periodic report taking counts meanwhile: every
    // decision is an admitted line or a line counted exactly once.
    ecoaLogLimit_Kind timed{"GENERIC", "hammered over time"};
    admitted = 0;
    counted = 0;
    std::atomic<bool> done{false};
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kLines; ++i) {
                const Decision d = decide(timed, t0 + (i * kThreads + t) * (kSecond / 1000));
                admitted += d.admitted ? 1 : 0;
                counted += d.suppressedBefore;
            }
        });
    }
    std::thread reporter([&] {
        for (uint64_t at = t0; !done.load(); at += kSecond / 10) {
            uint32_t count = 0;
            uint64_t next = 0;
            if (ecoaLogLimit__Due_At(&timed, at, &count, &next)) {
                counted += count;
            }
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    done = true;
    reporter.join();
    const Decision last = decide(timed, t0 + 3600 * kSecond);
    EXPECT_TRUE(last.admitted);
    EXPECT_EQ(admitted.load() + counted.load() + last.suppressedBefore, kThreads * kLines);
    EXPECT_GT(admitted.load(), ECOA_LOG_LIMIT_BURST) << "lines kept coming for 160 s";
}

// A flood shorter than the interval: its count falls due one interval after
// the burst, as soon as a line of its kind would go out, and is taken once.
TEST(LogLimit, TheCountOfAShortFloodFallsDueOnceALineWouldGoOutAgain) {
    ecoaLogLimit_Kind kind{"GENERIC", "short flood"};
    const uint64_t t0 = 1000 * kSecond;
    uint32_t count = 0;
    uint64_t next = 0;
    EXPECT_FALSE(ecoaLogLimit__Due_At(&kind, t0, &count, &next));
    EXPECT_EQ(next, UINT64_MAX) << "nothing suppressed, nothing due";
    for (uint32_t i = 0; i < ECOA_LOG_LIMIT_BURST + 5; ++i) {
        decide(kind, t0 + i * 1000);
    }
    EXPECT_FALSE(ecoaLogLimit__Due_At(&kind, t0 + kSecond, &count, &next));
    EXPECT_EQ(next, t0 + ECOA_LOG_LIMIT_INTERVAL_NS);
    EXPECT_FALSE(ecoaLogLimit__Due_At(&kind, next - kSecond / 1000, &count, &next));
    EXPECT_EQ(next, t0 + ECOA_LOG_LIMIT_INTERVAL_NS) << "the same time, asked again";
    ASSERT_TRUE(ecoaLogLimit__Due_At(&kind, next, &count, &next));
    EXPECT_EQ(count, 5u);
    EXPECT_FALSE(ecoaLogLimit__Due_At(&kind, t0 + ECOA_LOG_LIMIT_INTERVAL_NS, &count, &next));
    EXPECT_EQ(next, UINT64_MAX);
    // The line that may now go out brings no count: it was reported.
    const Decision d = decide(kind, t0 + ECOA_LOG_LIMIT_INTERVAL_NS);
    EXPECT_TRUE(d.admitted);
    EXPECT_EQ(d.suppressedBefore, 0u);

    // A count that an admitted line took is not due afterwards.
    for (int i = 0; i < 3; ++i) {
        decide(kind, t0 + ECOA_LOG_LIMIT_INTERVAL_NS);
    }
    EXPECT_EQ(decide(kind, t0 + 2 * ECOA_LOG_LIMIT_INTERVAL_NS).suppressedBefore, 3u);
    EXPECT_FALSE(ecoaLogLimit__Due_At(&kind, t0 + 3600 * kSecond, &count, &next));
}

// The periodic report sends each count where its kind's lines go: a
// container kind's to monitoring and the console, a console-only kind's to
// the console alone, as a plain line.
TEST(LogLimit, TheReportSendsEachCountWhereItsLinesGo) {
    support::UdpEndpoint monitoring(support::kMonitoringPort);
    ASSERT_TRUE(monitoring.ok());
    create_tx_socket();
    setup_tx_addr(&txAddr_monitoring, "localhost", support::kMonitoringPort);
    static ecoaLogLimit_Kind container{"pdTumblerix", "ELI_In: reported kind"};
    static ecoaLogLimit_Kind consoleOnly{"GENERIC", "Receive_Message: reported kind", true};
    {
        support::StdoutCapture console;  // the burst's own lines are not logged here
        for (uint32_t i = 0; i < ECOA_LOG_LIMIT_BURST + 4; ++i) {
            ecoaLogLimit__Admit(&container);
            ecoaLogLimit__Admit(&consoleOnly);
        }
        console.stop();
    }
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const uint64_t now = static_cast<uint64_t>(t.tv_sec) * kSecond + t.tv_nsec;
    monitoring.drain(50ms);

    support::StdoutCapture console;
    ecoaLogLimit__Report_Due(now + ECOA_LOG_LIMIT_INTERVAL_NS);
    const std::string printed = console.stop();
    EXPECT_NE(printed.find(":ELI_In: reported kind: 4 similar lines suppressed\n"),
              std::string::npos)
        << printed;
    const std::string plain = "Receive_Message: reported kind: 4 similar lines suppressed\n";
    const size_t at = printed.find(plain);
    ASSERT_NE(at, std::string::npos) << printed;
    EXPECT_TRUE(at == 0 || printed[at - 1] == '\n') << "a line of its own: " << printed;
    std::vector<std::string> sent;
    for (const auto& d : monitoring.drain(300ms)) {
        sent.push_back(d.text());
    }
    ASSERT_EQ(sent.size(), 1u) << "only the container kind's count";
    EXPECT_EQ(sent[0].rfind("$4_pdTumblerix~Level1/", 0), 0u) << sent[0];
    EXPECT_NE(sent[0].find(":ELI_In: reported kind: 4 similar lines suppressed\n"),
              std::string::npos);

    support::StdoutCapture again;
    ecoaLogLimit__Report_Due(now + 2 * ECOA_LOG_LIMIT_INTERVAL_NS);
    EXPECT_EQ(again.stop().find("reported kind"), std::string::npos) << "each count once";
}

// The reporter thread reports a count on time by itself: nothing else runs
// the report here (no console writer, no further line of the kind), so a
// count that waited on either would never come.
TEST(LogLimit, TheReporterSendsAFloodsCountWithoutAnotherLine) {
    support::UdpEndpoint monitoring(support::kMonitoringPort);
    ASSERT_TRUE(monitoring.ok());
    create_tx_socket();
    setup_tx_addr(&txAddr_monitoring, "localhost", support::kMonitoringPort);
    ASSERT_TRUE(ecoaLogLimit__Start());
    static ecoaLogLimit_Kind kind{"pdTumblerix", "ELI_In: reporter's kind"};
    {
        support::StdoutCapture console;
        for (uint32_t i = 0; i < ECOA_LOG_LIMIT_BURST + 3; ++i) {
            ecoaLogLimit__Admit(&kind);
        }
        console.stop();
    }
    const std::string count = ":ELI_In: reporter's kind: 3 similar lines suppressed\n";
    bool reported = false;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !reported && std::chrono::steady_clock::now() < end;) {
        if (auto d = monitoring.receive(1s)) {
            reported = d->text().find(count) != std::string::npos;
        }
    }
    EXPECT_TRUE(reported) << "no count of the 3 suppressed lines";
}

}  // namespace
