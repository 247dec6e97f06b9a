// The codec of the lock's monitoring lines, one line a datagram: parse()
// reads a datagram into a record of its fields, describe() turns a record
// into one readable line, toJson() into one JSON object for scripts and log
// collectors, and fromJson() reads such an object back, for a program that
// sees the lines only through the monitor's --json output. The kinds, told apart by their first
// three characters:
//   "$3_instance:STATE"                  a module instance changed state
//   "$4_tag~level/seconds nanoseconds:text"  a container line (tag GENERIC or
//                                        pdTumblerix; text as the caller gave it)
//   "$5_pd~level/seconds nanoseconds:text\n" a module line
// Anything else is kept whole as an "other" line. The time fields are signed
// decimals (seconds of 2^31 and more come as negative numbers).
#pragma once

#include <optional>
#include <string>

namespace monitor {

enum class LineKind { State, Container, Module, Other };

struct LogRecord {
    LineKind kind = LineKind::Other;
    // State: the instance name; container: the tag; module: the PD name.
    std::string source;
    std::string level;  // "Level1", "INFO", ... (timed lines only)
    long long seconds = 0;
    long long nanoseconds = 0;
    // State: the state name ("RUNNING"); timed lines: the text without its
    // final newline; other: the whole datagram as it came.
    std::string text;
    bool newline = false;  // a timed line's text ended with a newline
};

// The record of one datagram; never fails: what fits no kind is Other.
LogRecord parse(const std::string& datagram);

// "[state]     instance:STATE", "[container] s.nnnnnnnnn tag level: text",
// "[module]    s.nnnnnnnnn pd level: text", "[other]     datagram". Every
// byte outside printable ASCII is shown as \xNN so a hostile sender cannot
// drive the terminal; a final newline of an other line is dropped.
std::string describe(const LogRecord& record);
std::string describe(const std::string& datagram);  // describe(parse(datagram))

// The kind's name as describe() and toJson() give it: "state", "container",
// "module", "other".
const char* kindName(LineKind kind);

// One JSON object on one line with every field of the record, by kind:
//   {"kind":"state","instance":...,"state":...}
//   {"kind":"container","tag":...,"level":...,"seconds":N,"nanoseconds":N,"text":...,"newline":B}
//   {"kind":"module","pd":...,(the same fields as a container line)}
//   {"kind":"other","text":...}
// (escaped as support::JsonLine does: always valid JSON, safe on a terminal).
std::string toJson(const LogRecord& record);

// The record of one line toJson() wrote, every field as it was (the text
// unescaped, the newline known). Nothing for any other line, a JSON object
// of another form included: an unknown kind, a field missing, of another
// type or one too many.
std::optional<LogRecord> fromJson(const std::string& line);

// The record of a log line as a program printed it on its console: the
// lock's copy of a container or module line ("$4_..." or "$5_..." as sent,
// or "s seconds, ns nanoseconds:0:level:node:pd:text" for a module line), or
// a line of the monitor's --json output of a state, container or module
// record. Nothing for any other line, an other record included.
std::optional<LogRecord> readConsoleLine(const std::string& line);

}  // namespace monitor
