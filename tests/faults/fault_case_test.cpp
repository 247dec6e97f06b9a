// The class of a run from what it measured: each class from the figures
// that make it, and the order in which they are read when several hold.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "fault_case.h"

namespace {

using faults::Outcome;

// A pdTumblerix run that served everything, with one failure made.
faults::Observation served() {
    // Every request sent is answered here, 20 of 20 in each window, so a row of the table has to
    // spell out only the figure that it spoils.
    faults::Observation o;
    o.started = true;
    o.keysSentDuring = o.keysAnsweredDuring = o.statusSentDuring = o.statusAnsweredDuring = 20;
    o.keysSentAfter = o.keysAnsweredAfter = o.statusSentAfter = o.statusAnsweredAfter = 20;
    // Kept equal to the bells: 40 resets shown and 40 bells heard means that no console output is
    // missing. The rows that lower the bells to 20 rely on this balance.
    o.resetsAnswered = 40;
    o.bells = 40;
    // At least one failure has to be on record, since with 0 the same figures class as notReached.
    o.failuresMade = 1;
    return o;
}

// Each row spoils a fresh served() run and gives the class for either lock. They differ where
// status requests or bells decide: 2 of 20 status requests answered afterwards is silentStop for
// pd, while the standalone lock still counts as wentOn.
TEST(FaultClass, EachClassFromTheFiguresThatMakeIt) {
    faults::Case pd;
    pd.call = "sem_post";
    // Copied after the call is set, so both cases look for sem_post in the last lines.
    faults::Case standalone = pd;
    standalone.lock = faults::Lock::standalone;
    struct Row {
        const char* what;
        std::function<void(faults::Observation&)> change;
        Outcome pd, standalone;
    } rows[] = {
        {"served throughout", [](auto&) {}, Outcome::wentOn, Outcome::wentOn},
        {"nothing failed", [](auto& o) { o.failuresMade = 0; }, Outcome::notReached,
         Outcome::notReached},
        {"keys less while failing", [](auto& o) { o.keysAnsweredDuring = 3; }, Outcome::servedAgain,
         Outcome::servedAgain},
        {"status dead for good", [](auto& o) { o.statusAnsweredAfter = 2; }, Outcome::silentStop,
         Outcome::wentOn},
        {"keys dead for good", [](auto& o) { o.keysAnsweredAfter = 0; }, Outcome::silentStop,
         Outcome::hang},
        {"nothing answered after", [](auto& o) { o.keysAnsweredAfter = o.statusAnsweredAfter = 0; },
         Outcome::hang, Outcome::hang},
        {"a processor taken", [](auto& o) { o.mostCpuInASecond = 0.9; }, Outcome::spin,
         Outcome::spin},
        {"a real-time thread never blocked",
         [](auto& o) {
             // The exit status stays at -1, so the signal alone has to tell this spin from the
             // SIGABRT row, which is a crash.
             o.ended = true;
             o.signal = SIGXCPU;
         },
         Outcome::spin, Outcome::spin},
        {"lines without bound", [](auto& o) { o.mostLinesInASecond = 5000; }, Outcome::flood,
         Outcome::flood},
        {"monitoring without bound", [](auto& o) { o.mostMonitoringInASecond = 5000; },
         Outcome::flood, Outcome::flood},
        {"bells gone uncounted", [](auto& o) { o.bells = 20; }, Outcome::lostCount,
         Outcome::wentOn},
        {"bells gone and counted",
         [](auto& o) {
             // 40 resets less 20 bells leaves 20 missing, and the 20 lines counted as lost account
             // for all of them.
             o.bells = 20;
             o.linesLostCounted = 20;
         },
         Outcome::wentOn, Outcome::wentOn},
        {"ended 1 naming the call",
         [](auto& o) {
             o.ended = true;
             o.exitStatus = 1;
             // The naming line is not the very last one, so a check of the final line alone would
             // fail this row.
             o.lastLines = {"ERROR 75 - sem_post", "pdTumblerix: ends"};
         },
         Outcome::endedNaming, Outcome::endedNaming},
        {"ended 1 naming nothing",
         [](auto& o) {
             o.ended = true;
             o.exitStatus = 1;
             o.lastLines = {"Listening for the control panel..."};
         },
         Outcome::endedUnnamed, Outcome::endedUnnamed},
        {"ended by a signal",
         [](auto& o) {
             o.ended = true;
             o.signal = SIGABRT;
         },
         Outcome::crashed, Outcome::crashed},
        {"ended 0",
         [](auto& o) {
             // Even a clean exit status is a crash here: of the endings by exit, only status 1 has
             // classes of its own.
             o.ended = true;
             o.exitStatus = 0;
         },
         Outcome::crashed, Outcome::crashed},
        // A spin that also floods and stops serving is a spin first.
        {"spin, flood and hang at once",
         [](auto& o) {
             o.mostCpuInASecond = 1;
             o.mostLinesInASecond = 5000;
             o.keysAnsweredAfter = o.statusAnsweredAfter = 0;
         },
         Outcome::spin, Outcome::spin},
    };
    for (const auto& row : rows) {
        // Built anew for each row, so that no change carries over into the next.
        faults::Observation o = served();
        row.change(o);
        EXPECT_EQ(faults::classify(pd, o), row.pd) << row.what << " (pdTumblerix)";
        EXPECT_EQ(faults::classify(standalone, o), row.standalone) << row.what << " (Tumblerix)";
    }
}

TEST(FaultClass, ALineNamesTheCallByItsNameOrWhatItDoes) {
    // Case does not matter in the match.
    EXPECT_TRUE(faults::namesCall("ERROR 28 - SEM_INIT", "sem_init"));
    EXPECT_TRUE(faults::namesCall("the key socket cannot be bound", "bind"));
    EXPECT_TRUE(faults::namesCall("cannot resolve localhost", "gethostbyname"));
    EXPECT_TRUE(faults::namesCall("out of memory for a message", "malloc"));
    // A failed pthread_create also counts as naming calloc, yet the same line must not pass for
    // sem_init.
    EXPECT_TRUE(faults::namesCall("no thread: pthread_create failed", "calloc"));
    EXPECT_FALSE(faults::namesCall("no thread: pthread_create failed", "sem_init"));
    EXPECT_FALSE(faults::namesCall("ERROR - no thread for the console writer", "sem_init"));
    EXPECT_FALSE(faults::namesCall("Bind failed", "socket"));
    // An empty call needs its own answer, because a plain substring search finds an empty string
    // in any line.
    EXPECT_FALSE(faults::namesCall("anything", ""));
}

}  // namespace
