// The lock module's own functions and its lifecycle entry points, called
// directly on a module context. The module is linked alone: the texts it
// shows go to the recording sendToPanel below.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Tumblerix_modMain_Im.h"
#include "main.h"
#include "stdout_capture.h"

namespace {

// The lock module's functions run here on contexts built by hand, with no platform around them.
// When the digit handler shows an entry, the text arrives in the sendToPanel defined below, which
// appends it to this list; the list is shared by the whole program, so a test that reads it clears
// it first. The lifecycle tests start from lockedContext(), whose user fields are all non-zero, so
// that a reset or an unwanted change is visible.
std::vector<std::string> shownTexts;  // what the module showed, in order

}  // namespace

ECOA__int32 sendToPanel(const char* text) {
    // Takes at most four characters and stops sooner at a zero byte, so the text needs no
    // terminator after the fourth.
    shownTexts.emplace_back(text, strnlen(text, 4));
    return 4;
}

namespace {

TEST(LockModule, IsValidOnlyForFourDigitsUpTo9999) {
    struct Case {
        // Both conditions must hold: 10000 fails on range despite four digits, and 1234 with a
        // count of 3 fails on the count alone. A code of 0 is valid once four digits were typed,
        // as "0000".
        ECOA__int32 code, digits, valid;
    } cases[] = {
        {0, 4, 1},    {1234, 4, 1}, {9999, 4, 1}, {10000, 4, 0}, {-1, 4, 0},
        {1234, 3, 0}, {12, 2, 0},   {1234, 5, 0}, {0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValid(c.code, c.digits), c.valid) << c.code << " with " << c.digits;
    }
}

TEST(LockModule, ToTextPadsTheEntryToItsDigitCount) {
    struct Case {
        // The count decides the zeros and the dashes fill up to four places: 7 with 2 digits is
        // "07", shown as "--07".
        ECOA__int32 code, digits;
        const char* text;
    } cases[] = {
        {7, 1, "---7"}, {7, 2, "--07"},  {7, 3, "-007"},    {7, 4, "0007"},
        {0, 4, "0000"}, {42, 2, "--42"}, {1234, 4, "1234"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(toText(c.code, c.digits), c.text) << c.code << " with " << c.digits;
    }
}

TEST(LockModule, ToTextKeepsThePreviousTextForOtherCountsAndStaysInItsBuffer) {
    // toText returns the same buffer on each call, so a pointer kept from one call shows the text
    // of the next; copy it if it has to last.
    char* first = toText(56, 2);
    // Counts outside 1 to 4 write nothing, so 99 never appears and "--56" stays.
    for (ECOA__int32 digits : {0, 5, -1}) {
        char* again = toText(99, digits);
        EXPECT_EQ(again, first);
        EXPECT_STREQ(again, "--56");
    }
    // A key outside 0-9 makes a code too long for four places; the text is
    // cut to the buffer rather than written past it.
    EXPECT_LE(strlen(toText(229977, 4)), 5u);
    EXPECT_LE(strlen(toText(-48, 1)), 5u);
}

TEST(LockModule, PausesAreAQuarterSecond) {
    EXPECT_EQ(WHIR.tv_sec, 0);
    EXPECT_EQ(WHIR.tv_nsec, 250000000);
}

// A locked door with a half-typed entry: code 12 goes with digitCount 2. The context is zeroed
// first, so platform_hook is null.
Tumblerix_modMain_Im__context lockedContext() {
    Tumblerix_modMain_Im__context context = {};
    context.user.doorState = 1;
    context.user.COMBI = 4321;
    context.user.code = 12;
    context.user.digitCount = 2;
    context.user.tryCount = 2;
    return context;
}

TEST(LockModule, InitializeOpensTheDoorSilentlyAndKeepsTheWrongAttempts) {
    support::StdoutCapture console;
    Tumblerix_modMain_Im__context context = lockedContext();
    Tumblerix_modMain_Im__INITIALIZE__received(&context);
    EXPECT_EQ(context.user.doorState, 0);
    EXPECT_EQ(context.user.COMBI, 0);
    EXPECT_EQ(context.user.code, 0);
    EXPECT_EQ(context.user.digitCount, 0);
    // The one user field checked here that INITIALIZE leaves alone; the others go back to zero.
    EXPECT_EQ(context.user.tryCount, 2);
    EXPECT_EQ(context.platform_hook, nullptr);
    EXPECT_EQ(console.text(), "");
}

TEST(LockModule, ADigitShowsTheEntry) {
    shownTexts.clear();
    Tumblerix_modMain_Im__context context = {};
    // The argument is the character '7', not the number. On a zeroed context it is the first
    // digit, so the count becomes 1 and the text "---7".
    Tumblerix_modMain_Im__digit__received(&context, '7');
    EXPECT_EQ(shownTexts, std::vector<std::string>{"---7"});
}

TEST(LockModule, StartStopAndShutdownChangeNothing) {
    using EntryPoint = void (*)(Tumblerix_modMain_Im__context*);
    // The casts give the three functions one common pointer type, so that the list can hold them.
    for (EntryPoint entry : {static_cast<EntryPoint>(Tumblerix_modMain_Im__START__received),
                             static_cast<EntryPoint>(Tumblerix_modMain_Im__STOP__received),
                             static_cast<EntryPoint>(Tumblerix_modMain_Im__SHUTDOWN__received)}) {
        support::StdoutCapture console;
        Tumblerix_modMain_Im__context context = lockedContext();
        const Tumblerix_modMain_Im__context before = context;
        entry(&context);
        // Comparing bytes covers the whole context, platform_hook included, so a field added later
        // is checked without touching this test.
        EXPECT_EQ(memcmp(&context, &before, sizeof context), 0);
        EXPECT_EQ(console.text(), "");
    }
}

}  // namespace
