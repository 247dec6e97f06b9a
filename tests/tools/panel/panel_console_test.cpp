// The panel's console pane: lines as the programs' terminals delivered them,
// each shown once, readably, bells and repeats collapsed.
#include "panel_console.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// "label| text (xN)" for each entry, to compare in one go.
Lines shown(const panel::ConsoleLog& log) {
    Lines out;
    for (const panel::ConsoleEntry& e : log.lines()) {
        std::string line = log.label(e.source) + "| " + e.text;
        if (e.repeats > 1) {
            line += " (x" + std::to_string(e.repeats) + ")";
        }
        out.push_back(line);
    }
    return out;
}

// The monitoring endpoint's record (its --json line) of the lock's "up" line.
const std::string kUpRecord =
    R"({"kind":"container","tag":"pdTumblerix","level":"Level1","seconds":1797858002,)"
    R"("nanoseconds":46753804,"text":"up","newline":true})";

class ConsoleLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    panel::ConsoleLog log;
    int lock = log.addSource("pdTumblerix");
    int monitor = log.addSource("monitor");
    int peer = log.addSource("pf-peer");
    panel::ConsoleClock::time_point t0 = panel::ConsoleClock::now();
};

TEST_F(ConsoleLogTest, JoinsChunksIntoLinesAndCollapsesBellsInARow) {
    log.append(lock, "The door is OP", t0);
    EXPECT_EQ(shown(log), Lines{"pdTumblerix| The door is OP"});
    log.append(lock, "EN...\r\n\a\a\aThe door is LOCKED...\r\n\a", t0 + 10ms);
    EXPECT_EQ(shown(log), (Lines{"pdTumblerix| The door is OPEN...", "pdTumblerix| (bell) (x3)",
                                 "pdTumblerix| The door is LOCKED...", "pdTumblerix| (bell)"}));
    EXPECT_EQ(log.bells(), 4);
    log.append(lock, "\x1b[1mbold\x1b[0m\tand\x01\r\n", t0 + 20ms);
    EXPECT_EQ(log.lastLine(lock), "bold    and?");
    // The last words of a program that ended before its newline.
    log.append(lock, "Bind fail", t0 + 30ms);
    EXPECT_EQ(log.lastLine(lock), "Bind fail");
}

TEST(SignalName, NamesTheSignalAndItsNumber) {
    EXPECT_EQ(panel::signalName(SIGTERM), "SIGTERM (signal 15)");
    EXPECT_EQ(panel::signalName(SIGKILL), "SIGKILL (signal 9)");
    EXPECT_EQ(panel::signalName(SIGSEGV), "SIGSEGV (signal 11)");
    std::string rt = panel::signalName(SIGRTMIN + 1);
    std::string number = "signal " + std::to_string(SIGRTMIN + 1) + " (";
    EXPECT_EQ(rt.compare(0, number.size(), number), 0) << rt;
    EXPECT_EQ(rt.back(), ')') << rt;
}

TEST_F(ConsoleLogTest, KeepsEachProgramsLinesApartDropsTheirOwnNameAndOnlyTheRecentOnes) {
    panel::ConsoleLog small(3);
    int a = small.addSource("pf-peer");
    int b = small.addSource("monitor");
    small.append(a, "peer: one\r\npeer: tw", t0);
    small.append(b, "monitor: listening\r\n", t0);
    small.append(a, "o\r\nthree\r\n", t0 + 10ms);
    EXPECT_EQ(shown(small), (Lines{"monitor| listening", "pf-peer| two", "pf-peer| three"}));
}

// The lock prints a container line on its console and sends it to the
// monitoring endpoint, which prints it too: one line, under the lock, in
// whichever order the two copies arrive; a module line likewise.
TEST_F(ConsoleLogTest, ShowsBothCopiesOfALogLineOnceUnderTheLock) {
    log.append(monitor, kUpRecord + "\r\n", t0);
    log.append(lock, "$4_pdTumblerix~Level1/1797858002 46753804:up\r\n", t0);
    log.append(lock, "7 seconds, 100 nanoseconds:0:INFO:cpu:pdTumblerix:abc\r\n", t0);
    log.append(monitor,
               R"({"kind":"module","pd":"pdTumblerix","level":"INFO","seconds":7,)"
               R"("nanoseconds":100,"text":"abc","newline":true})"
               "\r\n",
               t0);
    log.append(monitor,
               R"({"kind":"state","instance":"Tumblerix/Tumblerix_modMain_Inst",)"
               R"("state":"RUNNING"})"
               "\r\n",
               t0);
    // A control character in the text: '?' in both copies, so still one line.
    log.append(monitor,
               R"({"kind":"container","tag":"GENERIC","level":"Level1","seconds":8,)"
               R"("nanoseconds":0,"text":"a\u0001b","newline":true})"
               "\r\n",
               t0);
    log.append(lock,
               "$4_GENERIC~Level1/8 0:a\x01"
               "b\r\n",
               t0);
    // A record of no known kind, and a banner: shown as they are.
    log.append(monitor,
               R"({"kind":"other","text":"$9_what"})"
               "\r\n",
               t0);
    log.append(monitor, "monitor: listening on 127.0.0.1:60421\r\n", t0);
    EXPECT_EQ(shown(log),
              (Lines{"pdTumblerix| 13:00:02.046 Level1 up", "pdTumblerix| 00:00:07.000 INFO abc",
                     "monitor| state Tumblerix/Tumblerix_modMain_Inst: RUNNING",
                     "pdTumblerix| 00:00:08.000 Level1 GENERIC a?b", "monitor| [other]     $9_what",
                     "monitor| listening on 127.0.0.1:60421"}));
    // A line logged again later is a new line.
    log.append(lock, "$4_pdTumblerix~Level1/1797858003 0:up\r\n", t0);
    EXPECT_EQ(log.lastLine(lock), "13:00:03.000 Level1 up");
}

// A container line the lock prints without a newline, its copy from the
// monitor already shown: one line, while it waits and once it is settled.
TEST_F(ConsoleLogTest, AContainerLineLeftOpenShowsOnceBesideItsCopy) {
    log.append(monitor, kUpRecord + "\r\n", t0);
    log.append(lock, "$4_pdTumblerix~Level1/1797858002 46753804:up", t0);
    const Lines once{"monitor| 13:00:02.046 Level1 up"};
    EXPECT_EQ(shown(log), once);
    log.settle(t0 + 100ms);
    EXPECT_EQ(shown(log), once);
    log.settle(t0 + 1s);  // nothing more came: the line is done, under the lock
    EXPECT_EQ(shown(log), (Lines{"pdTumblerix| 13:00:02.046 Level1 up"}));
}

TEST_F(ConsoleLogTest, ALineLeftWithoutANewlineIsNotGluedToTheNext) {
    log.append(lock, "$4_GENERIC~Level1/5 0:no newline", t0);
    log.append(lock, "$4_pdTumblerix~Level1/5 1000000:next\r\n", t0 + 1ms);
    log.append(peer, "peer> ", t0);
    log.append(peer, "sent\r\n", t0 + 1s);
    EXPECT_EQ(shown(log),
              (Lines{"pdTumblerix| 00:00:05.000 Level1 GENERIC no newline",
                     "pdTumblerix| 00:00:05.001 Level1 next", "pf-peer| peer> ", "pf-peer| sent"}));
}

TEST(LogLine, ReadsEachFormAndRefusesOthers) {
    setenv("TZ", "UTC0", 1);
    tzset();
    struct Case {
        std::string line;
        bool parsed;
        std::string readable;
    };
    const Case cases[] = {
        {"$4_pdTumblerix~Level1/12 5000:FAULT HANDLER NOT FOUND", true,
         "00:00:12.000 Level1 FAULT HANDLER NOT FOUND"},
        {"$5_pdTumblerix~WARNING/61 999999999:x: y", true, "00:01:01.999 WARNING x: y"},
        {R"({"kind":"container","tag":"GENERIC","level":"Level1","seconds":3600,)"
         R"("nanoseconds":500000000,"text":"reassemble ERROR - short","newline":true})",
         true, "01:00:00.500 Level1 GENERIC reassemble ERROR - short"},
        {R"({"kind":"state","instance":"Tumblerix/Tumblerix_modMain_Inst","state":"READY"})", true,
         "state Tumblerix/Tumblerix_modMain_Inst: READY"},
        {R"({"kind":"module","pd":"pdTumblerix","level":"INFO","seconds":1,"nanoseconds":0,)"
         R"("text":"tab\there \u001b[2J","newline":false})",
         true, "00:00:01.000 INFO tab    here ?[2J"},
        // The readable form the monitor prints without --json is no record.
        {"[container] 3600.500000000 GENERIC Level1: reassemble ERROR - short", false, ""},
        {R"({"kind":"other","text":"$9_what"})", false, ""},
        {R"({"kind":"container","tag":"GENERIC"})", false, ""},
        {"$4_pdTumblerix~Level1/x 5:bad seconds", false, ""},
        {"$4_no tilde", false, ""},
        {"12 apples", false, ""},
        {"The door is OPEN...", false, ""},
    };
    for (const Case& c : cases) {
        const auto l = monitor::readConsoleLine(c.line);
        EXPECT_EQ(l.has_value(), c.parsed) << c.line;
        if (c.parsed && l) {
            EXPECT_EQ(panel::readableLogLine(*l), c.readable) << c.line;
        }
    }
}

TEST(WrapText, CutsAtSpacesWhereItCanAndNeverLosesText) {
    struct Case {
        std::string text;
        int width;
        Lines rows;
    };
    const Case cases[] = {
        {"", 10, {""}},
        {"short", 10, {"short"}},
        {"one two three four", 9, {"one two", "three", "four"}},
        {"abcdefghijkl", 5, {"abcde", "fghij", "kl"}},
        {"exactly10!", 10, {"exactly10!"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(panel::wrapText(c.text, c.width), c.rows) << c.text;
    }
}

// The console pane's rows: the newest at the bottom; while scrolled, still as
// lines come; the top row named even in the middle of a wrapped line.
TEST_F(ConsoleLogTest, TheWindowKeepsAScrolledViewStillAndNamesItsTopRow) {
    auto rows = [](const panel::ConsoleWindow& w) {
        Lines out;
        for (const panel::ConsoleRow& r : w.rows) {
            out.push_back((r.named ? std::to_string(r.source) + "| " : "  ") + r.text);
        }
        return out;
    };
    log.append(lock, "one\r\n", t0);
    log.append(peer, "alpha beta gamma delta\r\n", t0);  // three rows at width 10
    log.append(lock, "six\r\nsix\r\n", t0);
    // The newest rows; the top one continues the peer's line and names it.
    panel::ConsoleWindow w = panel::consoleWindow(log, 10, 3, 0, 0);
    EXPECT_EQ(w.total, 5);
    EXPECT_EQ(rows(w), (Lines{"2| gamma", "  delta", "0| six  (x2)"}));
    w = panel::consoleWindow(log, 10, 3, 2, w.total);
    EXPECT_EQ(rows(w), (Lines{"0| one", "2| alpha beta", "  gamma"}));
    // Two lines come: the same rows stay in view, two more below them.
    log.append(peer, "seven\r\neight\r\n", t0);
    w = panel::consoleWindow(log, 10, 3, w.scroll, w.total);
    EXPECT_EQ(w.scroll, 4);
    EXPECT_EQ(rows(w), (Lines{"0| one", "2| alpha beta", "  gamma"}));
    // Scrolled past the oldest line: held at the top. Back at the end: the newest.
    w = panel::consoleWindow(log, 10, 3, 1 << 30, w.total);
    EXPECT_EQ(w.scroll, 4);
    EXPECT_EQ(rows(panel::consoleWindow(log, 10, 3, 0, w.total)),
              (Lines{"0| six  (x2)", "2| seven", "2| eight"}));
    // A pane taller than the lines shows them all.
    EXPECT_EQ(panel::consoleWindow(log, 10, 20, 0, 0).rows.size(), 7u);
}

TEST(CutAtWord, EndsAtAWordWithoutItsPunctuation) {
    struct Case {
        std::string text;
        int width;
        std::string shown;
    };
    const Case cases[] = {
        {"pdTumblerix, the lock as a protection domain", 100,
         "pdTumblerix, the lock as a protection domain"},
        {"pdTumblerix, the lock as a protection domain", 20, "pdTumblerix, the"},
        {"pdTumblerix, the lock as a protection domain", 14, "pdTumblerix"},
        {"Tumblerix - the standalone lock", 12, "Tumblerix"},
        {"Unbreakablewordhere and more", 8, "Unbreaka"},
        {"anything", 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(panel::cutAtWord(c.text, c.width), c.shown) << c.text << " at " << c.width;
    }
}

}  // namespace
