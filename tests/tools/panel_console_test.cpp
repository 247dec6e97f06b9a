// The panel's console pane: lines as a terminal delivered them, bells marked.
#include "panel_console.h"

#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::string>;

TEST(ConsoleLog, JoinsChunksIntoLinesAndMarksBellsWhereTheyArrived) {
    panel::ConsoleLog log;
    log.append("", "The door is OP");
    EXPECT_EQ(log.lines(), Lines{"The door is OP"});
    // The chunk finishes the line begun above. Bells are placed by arrival: two before the second
    // line's text, and one after its line end, which starts a line of its own.
    log.append("", "EN...\r\n\a\aThe door is LOCKED...\r\n\a");
    EXPECT_EQ(log.lines(),
              (Lines{"The door is OPEN...", "[bell][bell]The door is LOCKED...", "[bell]"}));
    EXPECT_EQ(log.bells(), 3);
}

TEST(ConsoleLog, KeepsEachProgramsLinesApartAndOnlyTheRecentOnes) {
    panel::ConsoleLog log(3);
    log.append("lock", "one\r\ntw");
    log.append("peer", "sent\r\n");
    // This completes "two" only after the peer's line, so it is listed after it. The limit of
    // three counts all programs together, and "lock| one" drops out.
    log.append("lock", "o\r\nthree\r\n");
    EXPECT_EQ(log.lines(), (Lines{"peer| sent", "lock| two", "lock| three"}));
}

}  // namespace
