// The monitoring endpoint's marking of each kind of line.
#include "monitor_line.h"

#include <gtest/gtest.h>

namespace {

TEST(MonitorLine, MarksEachKindOfLine) {
    struct Case {
        const char* datagram;
        const char* expected;
    } cases[] = {
        {"$3_Tumblerix/Tumblerix_modMain_Inst:RUNNING",
         "[state]     Tumblerix/Tumblerix_modMain_Inst:RUNNING"},
        {"$4_pdTumblerix~Level1/12 5000:PD 0 is now up\n",
         "[container] 12.000005000 pdTumblerix Level1: PD 0 is now up"},
        {"$4_GENERIC~Level1/-3 7:x", "[container] -3.000000007 GENERIC Level1: x"},
        {"$5_pdTumblerix~INFO/7 100:abc\n", "[module]    7.000000100 pdTumblerix INFO: abc"},
        {"$4_no time here", "[other]     $4_no time here"},
        {"hello\x1b[2J", "[other]     hello\\x1B[2J"},
        {"", "[other]     "},
    };
    for (auto& c : cases) {
        EXPECT_EQ(monitor::describe(c.datagram), c.expected) << c.datagram;
    }
}

}  // namespace
