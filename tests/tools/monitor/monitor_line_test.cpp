// The monitoring lines' codec: each kind of line read into its fields, shown
// readably, and written as JSON.
#include "monitor_line.h"

#include <gtest/gtest.h>

#include "json_line.h"

namespace {

using monitor::LineKind;

// The whole string is compared, so blanks count. The mark is filled up to twelve characters
// ("[state]" and five blanks, "[container]" and one), which lines up what follows it. Nanoseconds
// are padded to nine digits, so 5000 is shown as .000005000; without the zeros it would read as
// half a second. The two numbers are joined as text, not added: -3 and 7 give -3.000000007, where
// the sum would be -2.999999993. The message's final newline is not shown.
TEST(MonitorLine, MarksEachKindOfLine) {
    // A hex escape in a literal takes every hex digit that follows, so "\x9b" is closed before
    // "2J"; written together it would be read as \x9b2, too large for a char. Bytes beyond ASCII
    // are shown as \xHH even where they form valid UTF-8, as \xc3\xa9 does.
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

// A datagram that fails its form at some point becomes Other with nothing kept from the part
// already read: "$5_pd~INFO/7x 1:t" has a good tag and level, yet source and level are empty, the
// time is 0 and the text is the whole datagram, prefix included. Twenty nines do not fit in 64
// bits, so that line is Other too instead of carrying a wrapped or clamped number.
TEST(MonitorLine, ReadsEveryFieldOfEachKind) {
    struct Case {
        const char* datagram;
        LineKind kind;
        const char* source;
        // Empty for a state line, which has neither a level nor a time; its seconds and
        // nanoseconds are expected to be 0.
        const char* level;
        long long seconds, nanoseconds;
        const char* text;
        // Whether the message ended in a newline. The text is stored without it, so this flag
        // alone tells "abc" from "abc\n".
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
    // EXPECT rather than ASSERT: one bad field does not hide the others, and the datagram printed
    // with it names the row.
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

// A program that sees only the monitor's --json output reads each line back
// into the record it came from, every field as it was; a line of another
// form is no record.
TEST(MonitorLine, ReadsBackWhatItWroteAsJson) {
    // The row with the tab, the escape character and the quotes makes the reader undo the writer's
    // escapes. Its bytes beyond ASCII are valid UTF-8 on purpose: jsonString, tested below, turns
    // an invalid byte into U+FFFD, from which the byte cannot be got back.
    const char* datagrams[] = {
        "$3_Tumblerix/Tumblerix_modMain_Inst:READY",
        "$4_pdTumblerix~Level1/12 5000:a: b~c/d 1 2:e\n",
        "$4_GENERIC~Level1/-2147483648 999999999:",
        "$5_pdTumblerix~FATAL/7 100:abc\n",
        "$4_pdTumblerix~Level1/1 2:tab\there \x1b[2J \"quoted\" \xc3\xa9",
        "$9_what\n",
    };
    for (const char* d : datagrams) {
        monitor::LogRecord sent = monitor::parse(d);
        // The record is compared with what parse() gave, not with values written here, so a
        // mistake in parse() itself shows only in the field test above.
        auto back = monitor::fromJson(monitor::toJson(sent));
        // ASSERT, because the next lines read through back; it leaves the whole test, so later
        // rows are not tried.
        ASSERT_TRUE(back.has_value()) << d;
        EXPECT_EQ(back->kind, sent.kind) << d;
        EXPECT_EQ(back->source, sent.source) << d;
        EXPECT_EQ(back->level, sent.level) << d;
        EXPECT_EQ(back->seconds, sent.seconds) << d;
        EXPECT_EQ(back->nanoseconds, sent.nanoseconds) << d;
        EXPECT_EQ(back->text, sent.text) << d;
        // Only the container and module objects have a "newline" key. For state and other lines
        // the flag has to come back equal without it, also for "$9_what\n", which ends in one.
        EXPECT_EQ(back->newline, sent.newline) << d;
    }
    // Each kind has its exact set of keys, and a missing, additional or wrongly typed one refuses
    // the line. Neighbouring literals without a comma between them join, so the container and the
    // module object are one row each; a comma there would test two broken halves instead.
    for (const char* line : {
             "[container] 12.000005000 pdTumblerix Level1: up",  // the readable form
             R"({"kind":"state","instance":"i"})",               // a field missing
             R"({"kind":"state","instance":"i","state":"S","extra":1})",
             R"({"kind":"container","tag":"t","level":"L","seconds":"1","nanoseconds":0,)"
             R"("text":"x","newline":true})",  // a field of another type
             R"({"kind":"module","tag":"t","level":"L","seconds":1,"nanoseconds":0,)"
             R"("text":"x","newline":true})",  // a container's field on a module line
             R"({"kind":"banner","text":"x"})",
             R"({"kind":"other","text":"x"} trailing)",
             "",
         }) {
        EXPECT_FALSE(monitor::fromJson(line).has_value()) << line;
    }
}

// The comparison is of text, so the order of the keys is part of what is checked. The source has
// another key in each kind: "instance", "tag" or "pd". Seconds and nanoseconds stay two numbers,
// -7 and 100, and so need no padding.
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
        EXPECT_EQ(support::jsonString(c.text), c.json) << c.text;
    }
    // The length is given because a C string, as in the table, would end at the NUL.
    EXPECT_EQ(support::jsonString(std::string("a\0b", 3)), R"("a\u0000b")");
    EXPECT_EQ(support::JsonLine().text(), "{}");
    // 2^40 does not fit in 32 bits, so a narrowed number would show; false has to come out as a
    // JSON boolean, not as 0.
    EXPECT_EQ(support::JsonLine().add("n", 1ULL << 40).add("b", false).text(),
              R"({"n":1099511627776,"b":false})");
}

// The strict reader of one flat object: what the writer writes it reads back
// (blanks and any valid escape allowed); anything else is refused, saying what.
TEST(JsonLine, ReadsOneFlatObjectAndRefusesAnythingElse) {
    struct Case {
        const char* line;
        const char* read;  // the object written again by JsonLine; nullptr: refused
        // Empty in the rows that are read, where the loop does not look at it.
        const char* why;   // the start of the refusal
    } cases[] = {
        {R"({"kind":"state","n":-12,"b":true,"f":false})",
         R"({"kind":"state","n":-12,"b":true,"f":false})", ""},
        {" { \"a\" : \"x\" ,\t\"b\":0 } ", R"({"a":"x","b":0})", ""},
        {"{}", "{}", ""},
        {R"({"e":"\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\udd12\u0000"})",
         "{\"e\":\"\\\"\\\\/\\u0008\\u000c\\u000a\\u000d\\u0009\xC3\xA9\xE2\x82\xAC"
         "\xF0\x9F\x94\x92\\u0000\"}",
         ""},
        {R"({"n":9223372036854775807,"m":-9223372036854775808})",
         R"({"n":9223372036854775807,"m":-9223372036854775808})", ""},
        {R"({"n":9223372036854775808})", nullptr, "a number out of range"},
        {R"({"n":1.5})", nullptr, "not a whole number"},
        {R"({"n":1e3})", nullptr, "not a whole number"},
        {R"({"n":012})", nullptr, "a number with a leading zero"},
        {R"({"n":-})", nullptr, "a number without digits"},
        {R"({"o":{"a":1}})", nullptr, "a nested value"},
        {R"({"o":[1]})", nullptr, "a nested value"},
        {R"({"o":null})", nullptr, "a null value"},
        {R"({"o":tru})", nullptr, "not a value"},
        {R"({"a":1,"a":2})", nullptr, "the key \"a\" is given twice"},
        {R"({"a":"\x"})", nullptr, "an unknown escape \\x"},
        {R"({"a":"\u12"})", nullptr, "a \\u escape"},
        {R"({"a":"\ud83d"})", nullptr, "a high surrogate without its low one"},
        {R"({"a":"\udd12"})", nullptr, "a lone low surrogate"},
        {"{\"a\":\"tab\there\"}", nullptr, "a control character in a string"},
        {"{\"a\":\"\xC0\xAF\"}", nullptr, "invalid UTF-8 in a string"},
        {R"({"a":"open)", nullptr, "a string cut short"},
        {R"({"a":1} {})", nullptr, "more after the object"},
        {R"({"a":1,})", nullptr, "not a string"},
        {R"({"a" 1})", nullptr, "no ':' after the key \"a\""},
        {R"({"a":1 "b":2})", nullptr, "no ',' or '}' after a member"},
        {R"({a:1})", nullptr, "not a string"},
        {R"(["a"])", nullptr, "not a JSON object"},
        {"", nullptr, "not a JSON object"},
    };
    for (const Case& c : cases) {
        std::string error;
        auto object = support::readJsonLine(c.line, &error);
        if (c.read == nullptr) {
            EXPECT_FALSE(object.has_value()) << c.line;
            // rfind from position 0 can match only at the start, so this is a prefix test;
            // whatever detail follows in the message is left free.
            EXPECT_EQ(error.rfind(c.why, 0), 0u) << c.line << ": " << error;
            continue;
        }
        ASSERT_TRUE(object.has_value()) << c.line << ": " << error;
        support::JsonLine again;
        // Members come in the order of the line: the row with "n" before "m" would fail if they
        // were sorted by key.
        for (const auto& [key, value] : object->members()) {
            // The type says which field of the value holds it, and the field's own type then picks
            // the overload of add(), so a boolean is written again as a boolean and not as a
            // number.
            switch (value.type) {
                case support::JsonValue::Type::String:
                    again.add(key.c_str(), value.text);
                    break;
                case support::JsonValue::Type::Integer:
                    again.add(key.c_str(), value.integer);
                    break;
                case support::JsonValue::Type::Boolean:
                    again.add(key.c_str(), value.boolean);
                    break;
            }
        }
        EXPECT_EQ(again.text(), c.read) << c.line;
    }
    // A member is found by its key and type only.
    auto object = support::readJsonLine(R"({"s":"x","n":3,"b":true})");
    ASSERT_TRUE(object.has_value());
    // string() gives a pointer, null when there is no such string, so it is dereferenced here;
    // integer() and boolean() give optionals, and an empty one simply compares unequal to the
    // expected value.
    EXPECT_EQ(*object->string("s"), "x");
    EXPECT_EQ(object->integer("n"), 3);
    EXPECT_EQ(object->boolean("b"), true);
    // A member of another type is answered like an absent one. For boolean() the empty optional
    // also keeps "not there" apart from a stored false.
    EXPECT_EQ(object->string("n"), nullptr);
    EXPECT_FALSE(object->integer("s").has_value());
    EXPECT_FALSE(object->boolean("none").has_value());
}

}  // namespace
