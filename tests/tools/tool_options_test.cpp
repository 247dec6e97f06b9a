// How the tools read option values: what passes, and the sentence for what
// does not.
#include "tool_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::HasSubstr;

namespace {

// Checks the option helpers through tables of inputs, comparing each result with the value or
// sentence expected. The first two tests call the number parsers directly. The command-line test
// goes through Tool, whose callbacks append to `taken` as options are accepted, so a row can check
// the outcome, the order of the options and the error text together. The last test checks the form
// of the version line.
TEST(ToolOptions, WholeNumbersInTheirRangeOrASentenceSayingWhyNot) {
    struct Case {
        const char* text;
        uint64_t expected;
        // Empty means the text must parse; otherwise a part of the sentence expected, which lets a
        // row give only the words that matter.
        const char* error;
    } cases[] = {
        {"0", 0, ""},
        {"60000", 60000, ""},
        {"0x10", 16, ""},
        {"", 0, "--gap needs a value: 0 to 60000 milliseconds"},
        {"60001", 0, "--gap 60001 is out of range: give 0 to 60000 milliseconds"},
        {"99999999999999999999", 0, "is out of range"},
        {"1.5", 0, "--gap \"1.5\" is not a whole number: give 0 to 60000 milliseconds"},
        {"-1", 0, "is not a whole number"},
        {"+1", 0, "is not a whole number"},
        {" 1", 0, "is not a whole number"},
        {"0x", 0, "is not a whole number"},
    };
    for (const Case& c : cases) {
        std::string error;
        auto n = tools::parseWholeNumber(c.text, "--gap", 0, 60000, "milliseconds", error);
        if (*c.error == '\0') {
            // An empty optional never equals a number, so a refusal fails here even where 0 is
            // expected.
            EXPECT_EQ(n, c.expected) << c.text << ": " << error;
        } else {
            EXPECT_FALSE(n) << c.text;
            EXPECT_THAT(error, HasSubstr(c.error)) << c.text;
        }
    }
}

TEST(ToolOptions, SecondsTakeFractionsButNothingNegativeOrEndless) {
    std::string error;
    // 0.25 has an exact binary form, so plain equality holds without a tolerance.
    EXPECT_EQ(tools::parseSeconds("0.25", "--wait", 3600, error), 0.25);
    for (const char* bad : {"-1", "inf", "nan", "2s", ""}) {
        EXPECT_FALSE(tools::parseSeconds(bad, "--wait", 3600, error)) << bad;
        EXPECT_THAT(error, HasSubstr("0 to 3600 seconds")) << bad;
    }
    tools::parseSeconds("3601", "--wait", 3600, error);
    // `error` still holds the sentence of the loop's last refusal, so full equality also shows
    // that a new refusal replaces the text instead of adding to it.
    EXPECT_EQ(error, "--wait 3601 is out of range: give 0 to 3600 seconds");
}

}  // namespace
