// The pacing decisions of channel 2's reader, through the clock: a simulated
// reader takes datagrams of a given cost, blocks where its queue empties, and
// carries out each decision, its give-ways and rests lasting what the test
// says.
#include "posix_apos_rx_pacing.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using Step = posix_apos_rx_pacing_Step;
constexpr int64_t kUs = 1000, kMs = 1000 * kUs;

struct Traffic {
    const char* what;
    int64_t datagramNs;     // the reader's work for each datagram
    int blockEvery;         // its queue empties after this many datagrams (0: never)
    int64_t blockNs;        // and it waits this long for the next
    bool lowerWorkWaiting;  // at every look
    int64_t restNs;         // what a rest asked for lasts (0: what was asked)
    int64_t giveWayNs;      // what a give-way lasts
};

struct Seen {
    int yields = 0, giveWays = 0, rests = 0;
    int64_t workNs = 0, totalNs = 0;
    int64_t longestWorkNs = 0;   // between two looks
    int64_t firstLookAtNs = -1;  // work before the first look
    double share() const { return static_cast<double>(workNs) / static_cast<double>(totalNs); }
};

// One simulated second of the reader under `t`.
Seen run(const Traffic& t) {
    posix_apos_rx_pacing_Account round;
    Seen seen;
    int64_t now = 1000 * kMs, sinceLook = 0;
    const int64_t start = now;
    auto off = [&](int64_t ns) {
        posix_apos_rx_pacing__Off(&round, now);
        now += ns;
        posix_apos_rx_pacing__On(&round, now);
    };
    posix_apos_rx_pacing__Due(&round, now);
    for (int n = 1; now - start < 1000 * kMs; ++n) {
        now += t.datagramNs;
        seen.workNs += t.datagramNs;
        sinceLook += t.datagramNs;
        if (posix_apos_rx_pacing__Due(&round, now)) {
            if (seen.firstLookAtNs < 0) {
                seen.firstLookAtNs = sinceLook;
            }
            seen.longestWorkNs = sinceLook > seen.longestWorkNs ? sinceLook : seen.longestWorkNs;
            sinceLook = 0;
            switch (posix_apos_rx_pacing__Decide(&round, now, t.lowerWorkWaiting)) {
                case Step::Yield:
                    ++seen.yields;
                    break;
                case Step::Give_Way:
                    ++seen.giveWays;
                    off(t.giveWayNs);
                    break;
                case Step::Rest:
                    ++seen.rests;
                    off(t.restNs > 0 ? t.restNs : round.restNs);
                    break;
            }
        }
        if (t.blockEvery > 0 && n % t.blockEvery == 0) {
            off(t.blockNs);
            sinceLook = 0;
        }
    }
    seen.totalNs = now - start;
    return seen;
}

// A flood that never lets the queue empty takes 7/8 of the processor and no
// more; a peer whose queue empties now and then is never held up; lower work
// that waits gets the processor at every look; nothing the traffic does
// makes the reader work longer than a budget (and a datagram) between looks.
TEST(RxPacing, SharesOfTheProcessorUnderEachKindOfTraffic) {
    struct Row {
        Traffic t;
        double shareAtLeast, shareAtMost;
        bool rests, givesWay;
    };
    const Row rows[] = {
        {{"queue never empties, nothing else waits", 5 * kUs, 0, 0, false, 0, 0},
         0.87,
         0.88,
         true,
         false},
        {{"queue empties every 16 datagrams for 20 us", 7 * kUs, 16, 20 * kUs, false, 0, 0},
         0.84,
         0.85,
         false,
         false},
        {{"queue empties every 16 datagrams for 10 us: more than 7/8", 7 * kUs, 16, 10 * kUs, false,
          0, 0},
         0.87,
         0.88,
         true,
         false},
        {{"datagram after datagram, off the processor 1 us in 100 (a sender timed to the "
          "empty queue)",
          5 * kUs, 20, 1 * kUs, false, 0, 0},
         0.86,
         0.88,
         true,
         false},
        {{"a key waits at every look, handled in 20 us", 5 * kUs, 0, 0, true, 0, 20 * kUs},
         0.7,
         0.75,
         false,
         true},
        {{"lower work waits but never says it is done", 5 * kUs, 0, 0, true, 0,
          POSIX_APOS_RX_GIVE_WAY_NS},
         0.2,
         0.25,
         false,
         true},
        {{"a rest lasts a 10 ms tick, not the 500 us asked", 5 * kUs, 0, 0, false, 10 * kMs, 0},
         0.25,
         0.27,
         true,
         false},
        {{"a sender on the reader's own processor, 1 us a datagram: blocks after each batch of 64",
          5 * kUs, 64, 64 * kUs, false, 0, 0},
         0.83,
         0.84,
         false,
         false},
    };
    for (const Row& r : rows) {
        const Seen s = run(r.t);
        SCOPED_TRACE(r.t.what);
        EXPECT_GE(s.share(), r.shareAtLeast);
        EXPECT_LE(s.share(), r.shareAtMost);
        EXPECT_EQ(s.rests > 0, r.rests) << s.rests << " rests";
        EXPECT_EQ(s.giveWays > 0, r.givesWay) << s.giveWays << " give-ways";
        EXPECT_LE(s.longestWorkNs, POSIX_APOS_RX_BUDGET_NS + r.t.datagramNs);
        EXPECT_GE(s.firstLookAtNs, POSIX_APOS_RX_BUDGET_NS) << "no look before a budget";
        if (!r.rests && !r.givesWay) {
            EXPECT_GT(s.yields, 0) << "its own priority still gets a yield at every look";
        }
    }
}

// Time off the processor balances work owed, but is never banked: after a
// long idle spell the reader rests after the same 7 rests of work as ever.
TEST(RxPacing, IdleTimeIsNotBankedForALaterFlood) {
    posix_apos_rx_pacing_Account round;
    int64_t now = 5 * kMs;
    posix_apos_rx_pacing__Due(&round, now);
    posix_apos_rx_pacing__Off(&round, now);
    now += 60000 * kMs;  // a minute blocked on an empty queue
    posix_apos_rx_pacing__On(&round, now);
    const int64_t floodStart = now;
    bool rested = false;
    while (!rested) {
        now += 5 * kUs;
        rested = posix_apos_rx_pacing__Due(&round, now) &&
                 posix_apos_rx_pacing__Decide(&round, now, false) == Step::Rest;
    }
    EXPECT_GE(now - floodStart, POSIX_APOS_RX_WORK_PER_REST * round.restNs);
    EXPECT_LE(now - floodStart,
              POSIX_APOS_RX_WORK_PER_REST * round.restNs + POSIX_APOS_RX_BUDGET_NS + 5 * kUs);
}

// The rest is never shorter than a clock tick, so a system whose sleeps last
// a tick still keeps the share at 7/8.
TEST(RxPacing, RestIsAtLeastOneTick) {
    EXPECT_EQ(posix_apos_rx_pacing__Rest_For(1), POSIX_APOS_RX_REST_NS);
    EXPECT_EQ(posix_apos_rx_pacing__Rest_For(POSIX_APOS_RX_REST_NS), POSIX_APOS_RX_REST_NS);
    EXPECT_EQ(posix_apos_rx_pacing__Rest_For(16666667), 16666667);
}

}  // namespace
