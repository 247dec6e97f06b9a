// How the tools read their command lines and option values: what passes,
// and the sentence for what does not.
#include "tool_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

using testing::HasSubstr;

namespace {

TEST(ToolOptions, WholeNumbersInTheirRangeOrASentenceSayingWhyNot) {
    struct Case {
        const char* text;
        uint64_t expected;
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
        auto n = support::parseWholeNumber(c.text, "--gap", 0, 60000, "milliseconds", error);
        if (*c.error == '\0') {
            EXPECT_EQ(n, c.expected) << c.text << ": " << error;
        } else {
            EXPECT_FALSE(n) << c.text;
            EXPECT_THAT(error, HasSubstr(c.error)) << c.text;
        }
    }
}

TEST(ToolOptions, SecondsTakeFractionsButNothingNegativeOrEndless) {
    std::string error;
    EXPECT_EQ(support::parseSeconds("0.25", "--wait", 3600, error), 0.25);
    for (const char* bad : {"-1", "inf", "nan", "2s", ""}) {
        EXPECT_FALSE(support::parseSeconds(bad, "--wait", 3600, error)) << bad;
        EXPECT_THAT(error, HasSubstr("0 to 3600 seconds")) << bad;
    }
    support::parseSeconds("3601", "--wait", 3600, error);
    EXPECT_EQ(error, "--wait 3601 is out of range: give 0 to 3600 seconds");
}

// A tool with options of every kind: each one taken is noted as "name=value".
struct Tool {
    std::vector<std::string> taken;

    std::vector<support::Option> options() {
        auto note = [this](const char* name) {
            return [this, name](const std::string& value, std::string&) {
                taken.push_back(std::string(name) + "=" + value);
                return true;
            };
        };
        return {
            {"wait", true,
             [this](const std::string& value, std::string& error) {
                 auto s = support::parseSeconds(value, "--wait", 3600, error);
                 taken.push_back("wait=" + value);
                 return s.has_value();
             }},
            {"keys", true, note("keys")},
            {"run", true, note("run"), "needs a command"},
            {"run-peer", true, note("run-peer"), "needs a command"},
            {"no-answer", false, note("no-answer")},
            {"no-commands", false, note("no-commands")},
        };
    }

    support::CommandLine read(std::vector<std::string> args, std::string& error) {
        args.insert(args.begin(), "tool");
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        return support::readCommandLine(static_cast<int>(args.size()), argv.data(), options(),
                                        error);
    }
};

TEST(ToolOptions, CommandLinesReadAsGetoptLongReadsThem) {
    using support::CommandLine;
    struct Case {
        std::vector<std::string> args;
        CommandLine outcome;
        std::vector<std::string> taken;
        const char* error;
    } cases[] = {
        {{"--wait", "1", "--keys", "12"}, CommandLine::Run, {"wait=1", "keys=12"}, ""},
        {{"--wait=1", "--keys=12"}, CommandLine::Run, {"wait=1", "keys=12"}, ""},
        {{"--keys=1=2"}, CommandLine::Run, {"keys=1=2"}, ""},
        // A value may start with a dash, as it may in getopt_long.
        {{"--keys", "--wait"}, CommandLine::Run, {"keys=--wait"}, ""},
        // Unambiguous prefixes; a name that is whole wins over a longer one.
        {{"--wa", "2", "--no-a", "--k=1"},
         CommandLine::Run,
         {"wait=2", "no-answer=", "keys=1"},
         ""},
        {{"--run", "x"}, CommandLine::Run, {"run=x"}, ""},
        {{"--no"},
         CommandLine::Refused,
         {},
         "option \"--no\" is ambiguous: --no-answer, --no-commands (try --help)"},
        {{"--r=x"}, CommandLine::Refused, {}, "option \"--r\" is ambiguous: --run, --run-peer"},
        // "--" ends the options; the tools take no other arguments.
        {{"--keys", "1", "--"}, CommandLine::Run, {"keys=1"}, ""},
        {{"--", "--keys"}, CommandLine::Refused, {}, "unexpected argument \"--keys\" (try --help)"},
        {{"stray"}, CommandLine::Refused, {}, "unexpected argument \"stray\" (try --help)"},
        {{"--colour"}, CommandLine::Refused, {}, "unknown option \"--colour\" (try --help)"},
        {{"--colour=red"}, CommandLine::Refused, {}, "unknown option \"--colour\" (try --help)"},
        {{"-x"}, CommandLine::Refused, {}, "unknown option \"-x\" (try --help)"},
        // A missing value: the option's own words, or what it asks for.
        {{"--wait"}, CommandLine::Refused, {"wait="}, "--wait needs a value: 0 to 3600 seconds"},
        {{"--wait="}, CommandLine::Refused, {"wait="}, "--wait needs a value: 0 to 3600 seconds"},
        {{"--run"}, CommandLine::Refused, {}, "--run needs a command"},
        {{"--no-answer=1"}, CommandLine::Refused, {}, "--no-answer takes no value"},
        // The first refusal stops the taking of options after it.
        {{"--wait", "x", "--keys", "1"}, CommandLine::Refused, {"wait=x"}, "--wait \"x\" is not"},
        // Help and version anywhere before "--", even after a refusal.
        {{"--keys", "1", "-h"}, CommandLine::Help, {"keys=1"}, ""},
        {{"--wait", "x", "--he"}, CommandLine::Help, {"wait=x"}, ""},
        {{"--version", "--colour"}, CommandLine::Version, {}, ""},
        {{"--vers"}, CommandLine::Version, {}, ""},
        {{"--", "--help"}, CommandLine::Refused, {}, "unexpected argument \"--help\""},
        {{"--help=1"}, CommandLine::Refused, {}, "--help takes no value"},
    };
    for (const Case& c : cases) {
        Tool tool;
        std::string error;
        std::string line = testing::PrintToString(c.args);
        EXPECT_EQ(tool.read(c.args, error), c.outcome) << line << ": " << error;
        EXPECT_EQ(tool.taken, c.taken) << line;
        if (*c.error == '\0') {
            EXPECT_EQ(error, "") << line;
        } else {
            EXPECT_THAT(error, HasSubstr(c.error)) << line;
        }
    }
}

TEST(ToolOptions, VersionNamesTheToolAndTheProjectsVersion) {
    EXPECT_THAT(support::versionLine("tumblerix-monitor"),
                testing::MatchesRegex("tumblerix-monitor [0-9]+\\.[0-9]+\\.[0-9]+"));
}

}  // namespace
