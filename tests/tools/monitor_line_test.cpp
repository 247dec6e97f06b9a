// The monitoring lines' codec: each kind of line read into its fields, shown
// readably, and written as JSON.
#include "monitor_line.h"

#include <gtest/gtest.h>

#include "json_line.h"

namespace {

using monitor::LineKind;

// Expected strings are exact, blanks included: every mark takes twelve characters, so the rest
// starts in the same column. The fraction always has nine digits (7 100 becomes 7.000000100), and
// a negative second keeps its sign in front of an unchanged fraction. Control bytes and bytes
// beyond ASCII come out as \xHH with capital digits.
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
        {"$4_pd~INFO/1 2:\x9b"
         "2J\xc3\xa9",
         "[container] 1.000000002 pd INFO: \\x9B2J\\xC3\\xA9"},
        {"", "[other]     "},
    };
    for (auto& c : cases) {
        EXPECT_EQ(monitor::describe(c.datagram), c.expected) << c.datagram;
    }
}

// Only a complete match gives a kind other than Other. A missing number ("INFO/ 1:t"), a letter
// after one ("7x") or one too large for 64 bits leaves the whole datagram in text and the other
// fields empty, 0 or false. An empty message is no failure: "$5_pdTumblerix~FATAL/7 100:\n" is a
// Module line with empty text and newline set.
TEST(MonitorLine, ReadsEveryFieldOfEachKind) {
    struct Case {
        const char* datagram;
        LineKind kind;
        // The instance of a state line, up to the colon, or the tag of a container or module line,
        // up to the '~'.
        const char* source;
        const char* level;
        long long seconds, nanoseconds;
        const char* text;
        bool newline;
    } cases[] = {
        {"$3_Tumblerix/Tumblerix_modMain_Inst:READY", LineKind::State,
         "Tumblerix/Tumblerix_modMain_Inst", "", 0, 0, "READY", false},
        // The message may hold the separators itself; only the first ones count.
        {"$4_pdTumblerix~Level1/12 5000:a: b~c/d 1 2:e\n", LineKind::Container, "pdTumblerix",
         "Level1", 12, 5000, "a: b~c/d 1 2:e", true},
        {"$4_GENERIC~Level1/-2147483648 999999999:", LineKind::Container, "GENERIC", "Level1",
         -2147483648LL, 999999999, "", false},
        {"$5_pdTumblerix~FATAL/7 100:\n", LineKind::Module, "pdTumblerix", "FATAL", 7, 100, "",
         true},
        {"$3_no state", LineKind::Other, "", "", 0, 0, "$3_no state", false},
        {"$5_pd~INFO/7x 1:t", LineKind::Other, "", "", 0, 0, "$5_pd~INFO/7x 1:t", false},
        {"$4_pd~INFO/ 1:t", LineKind::Other, "", "", 0, 0, "$4_pd~INFO/ 1:t", false},
        {"$4_pd~INFO/99999999999999999999 1:t", LineKind::Other, "", "", 0, 0,
         "$4_pd~INFO/99999999999999999999 1:t", false},
        {"$6_x", LineKind::Other, "", "", 0, 0, "$6_x", false},
    };
    for (auto& c : cases) {
        monitor::LogRecord r = monitor::parse(c.datagram);
        EXPECT_EQ(r.kind, c.kind) << c.datagram;
        EXPECT_EQ(r.source, c.source) << c.datagram;
        EXPECT_EQ(r.level, c.level) << c.datagram;
        EXPECT_EQ(r.seconds, c.seconds) << c.datagram;
        EXPECT_EQ(r.nanoseconds, c.nanoseconds) << c.datagram;
        EXPECT_EQ(r.text, c.text) << c.datagram;
        EXPECT_EQ(r.newline, c.newline) << c.datagram;
    }
}

// A program that sees only the monitor's output reads each printed line back
// into the record it came from; an other line or a line of anyone else is no
// record.
TEST(MonitorLine, ReadsBackWhatItDescribed) {
    // These messages are printable ASCII, so describe() has nothing to escape in them. The first
    // one holds ": " itself, and the reader must end the level at the first colon only, to get "a:
    // b~c/d 1 2:e" back whole.
    const char* datagrams[] = {
        "$3_Tumblerix/Tumblerix_modMain_Inst:READY",
        "$4_pdTumblerix~Level1/12 5000:a: b~c/d 1 2:e\n",
        "$4_GENERIC~Level1/-2147483648 999999999:",
        "$5_pdTumblerix~FATAL/7 100:abc\n",
    };
    for (const char* d : datagrams) {
        monitor::LogRecord sent = monitor::parse(d);
        // describe() takes a parsed record here and a raw datagram in the first test. The padded
        // fraction must be read as a count of nanoseconds: .000005000 is 5000 again.
        auto back = monitor::readDescribed(monitor::describe(sent));
        ASSERT_TRUE(back.has_value()) << d;
        EXPECT_EQ(back->kind, sent.kind) << d;
        EXPECT_EQ(back->source, sent.source) << d;
        EXPECT_EQ(back->level, sent.level) << d;
        EXPECT_EQ(back->seconds, sent.seconds) << d;
        EXPECT_EQ(back->nanoseconds, sent.nanoseconds) << d;
        // The newline flag is not compared, because the printed line does not carry it: "abc" and
        // "abc\n" are shown alike.
        EXPECT_EQ(back->text, sent.text) << d;
    }
    // A known mark is not enough: "x.5" is no time, and the module line stops before its level.
    // The "[other]" line is refused although describe() prints that form.
    for (const char* line : {"[other]     $9_what", "[container] x.5 pd INFO: t",
                             "[module]    7.000000100 pdTumblerix", "The door is OPEN...", ""}) {
        EXPECT_FALSE(monitor::readDescribed(line).has_value()) << line;
    }
}

TEST(MonitorLine, WritesEachKindAsOneJsonObject) {
    struct Case {
        const char* datagram;
        const char* json;
    } cases[] = {
        {"$3_Tumblerix/Tumblerix_modMain_Inst:IDLE",
         R"({"kind":"state","instance":"Tumblerix/Tumblerix_modMain_Inst","state":"IDLE"})"},
        {"$4_pdTumblerix~Level1/12 5000:PD 0 is now up\n",
         R"({"kind":"container","tag":"pdTumblerix","level":"Level1","seconds":12,)"
         R"("nanoseconds":5000,"text":"PD 0 is now up","newline":true})"},
        {"$5_pdTumblerix~INFO/-7 100:say \"hi\"\\",
         R"({"kind":"module","pd":"pdTumblerix","level":"INFO","seconds":-7,)"
         R"("nanoseconds":100,"text":"say \"hi\"\\","newline":false})"},
        {"\x1b[2J\t\x7f", R"({"kind":"other","text":"\u001b[2J\u0009\u007f"})"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(monitor::toJson(monitor::parse(c.datagram)), c.json) << c.datagram;
    }
}

// Whatever bytes a sender puts in a datagram, the string is valid JSON in
// UTF-8, and nothing in it drives a terminal.
TEST(JsonLine, EscapesControlsAndReplacesWhatIsNotUtf8) {
    struct Case {
        const char* text;
        const char* json;
    } cases[] = {
        {"plain", R"("plain")"},
        {"\"\\/", R"("\"\\/")"},
        {"\n\r\x01\x1f", R"("\u000a\u000d\u0001\u001f")"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92",
         "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92\""},
        {"\xC2\x9B"
         "2J \xC2\xA0",
         "\"\\u009b2J \xC2\xA0\""},                             // C1 CSI escaped, NBSP kept
        {"\x9B\xFF\xC0\xAF", R"("\ufffd\ufffd\ufffd\ufffd")"},  // stray, invalid, overlong
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"x\xE2\x82", R"("x\ufffd\ufffd")"},                    // cut short
    };
    for (auto& c : cases) {
        EXPECT_EQ(tools::jsonString(c.text), c.json) << c.text;
    }
    // A std::string with its length carries the NUL past the point where the table's C strings
    // would end.
    EXPECT_EQ(tools::jsonString(std::string("a\0b", 3)), R"("a\u0000b")");
    // A writer to which nothing was added still gives a complete object.
    EXPECT_EQ(tools::JsonLine().text(), "{}");
    EXPECT_EQ(tools::JsonLine().add("n", 1ULL << 40).add("b", false).text(),
              R"({"n":1099511627776,"b":false})");
}

}  // namespace
