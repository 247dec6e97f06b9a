// The monitoring lines' codec: datagrams into records, records into readable
// lines and JSON, and that JSON back into records.
#include "monitor_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "json_line.h"
#include "printable.h"

namespace monitor {

namespace {

using support::printable;

// A signed decimal number, the whole of `text`, that fits (a number too
// large would otherwise stand as the largest one).
bool parseSigned(const std::string& text, long long& value) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // reject a good number. The test for empty text is needed too: nothing is parsed there, yet
    // *end is already the NUL.
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && errno == 0;
}

// "source~level/seconds nanoseconds:text" into `r`; false when a field is
// missing or a time field is no number.
bool parseTimed(const std::string& body, LogRecord& r) {
    // Each search starts at the separator found before it, so a slash inside the source does no
    // harm and colons in the text survive. "GENERIC~Level1/5 42:a:b" gives source GENERIC, level
    // Level1, 5 seconds, 42 nanoseconds and text "a:b".
    size_t tilde = body.find('~');
    size_t slash = body.find('/', tilde == std::string::npos ? 0 : tilde);
    size_t space = body.find(' ', slash == std::string::npos ? 0 : slash);
    size_t colon = body.find(':', space == std::string::npos ? 0 : space);
    // The npos tests must stay ahead of the number tests, whose substr offsets are valid only once
    // all four separators are found.
    if (tilde == std::string::npos || slash == std::string::npos || space == std::string::npos ||
        colon == std::string::npos ||
        !parseSigned(body.substr(slash + 1, space - slash - 1), r.seconds) ||
        !parseSigned(body.substr(space + 1, colon - space - 1), r.nanoseconds)) {
        return false;
    }
    r.source = body.substr(0, tilde);
    r.level = body.substr(tilde + 1, slash - tilde - 1);
    r.text = body.substr(colon + 1);
    // Only one newline is taken off and remembered in the flag; a text ending in two keeps the
    // first.
    r.newline = !r.text.empty() && r.text.back() == '\n';
    if (r.newline) {
        r.text.pop_back();
    }
    return true;
}

// "s seconds, ns nanoseconds:0:level:node:pd:text", the lock's console copy
// of a module line; false when a field is missing.
bool parseConsoleModule(const std::string& line, LogRecord& r) {
    size_t s = line.find(" seconds, ");
    size_t ns = s == std::string::npos ? s : line.find(" nanoseconds:0:", s);
    if (ns == std::string::npos || !parseSigned(line.substr(0, s), r.seconds) ||
        !parseSigned(line.substr(s + 10, ns - s - 10), r.nanoseconds)) {
        return false;
    }
    std::string rest = line.substr(ns + 15);
    size_t levelEnd = rest.find(':');
    size_t nodeEnd = levelEnd == std::string::npos ? levelEnd : rest.find(':', levelEnd + 1);
    size_t pdEnd = nodeEnd == std::string::npos ? nodeEnd : rest.find(':', nodeEnd + 1);
    if (pdEnd == std::string::npos) {
        return false;
    }
    r.kind = LineKind::Module;
    r.level = rest.substr(0, levelEnd);
    r.source = rest.substr(nodeEnd + 1, pdEnd - nodeEnd - 1);
    r.text = rest.substr(pdEnd + 1);
    return true;
}

}  // namespace

LogRecord parse(const std::string& datagram) {
    LogRecord r;
    std::string kind = datagram.substr(0, 3);
    std::string body = datagram.size() > 3 ? datagram.substr(3) : "";
    if (kind == "$3_") {
        // The last colon splits, so an instance name may contain colons: "$3_a:b:RUNNING" gives
        // "a:b" and "RUNNING".
        size_t colon = body.rfind(':');
        if (colon != std::string::npos) {
            r.kind = LineKind::State;
            r.source = body.substr(0, colon);
            r.text = body.substr(colon + 1);
            return r;
        }
    } else if ((kind == "$4_" || kind == "$5_") && parseTimed(body, r)) {
        r.kind = kind == "$4_" ? LineKind::Container : LineKind::Module;
        return r;
    }
    // A failed parseTimed() may already have stored the seconds, so the record starts afresh
    // before the datagram is kept whole.
    r = LogRecord{};
    r.text = datagram;
    return r;
}

// fromJson() compares against these same strings, so renaming one also makes JSON saved earlier
// unreadable.
const char* kindName(LineKind kind) {
    switch (kind) {
        case LineKind::State:
            return "state";
        case LineKind::Container:
            return "container";
        case LineKind::Module:
            return "module";
        default:
            return "other";
    }
}

std::string describe(const LogRecord& r) {
    std::string mark = std::string("[") + kindName(r.kind) + "]";
    // "[container]" has 11 characters, so 12 leaves one space after the longest mark. A longer
    // name would be cut.
    mark.resize(12, ' ');
    switch (r.kind) {
        case LineKind::State:
            return mark + printable(r.source) + ":" + printable(r.text);
        case LineKind::Container:
        case LineKind::Module: {
            // Two long long values of up to 20 characters, the dot and the NUL need 42 bytes. The
            // padding to nine digits turns 5 and 42 into 5.000000042.
            char time[48];
            std::snprintf(time, sizeof time, "%lld.%09lld", r.seconds, r.nanoseconds);
            return mark + time + " " + printable(r.source) + " " + printable(r.level) + ": " +
                   printable(r.text);
        }
        default: {
            // parse() leaves the newline in the text of an other line, so it is dropped here for
            // display only; toJson() keeps it.
            bool newline = !r.text.empty() && r.text.back() == '\n';
            return mark + printable(r.text.substr(0, r.text.size() - (newline ? 1 : 0)));
        }
    }
}

std::string describe(const std::string& datagram) {
    return describe(parse(datagram));
}

std::string toJson(const LogRecord& r) {
    support::JsonLine line;
    line.add("kind", kindName(r.kind));
    switch (r.kind) {
        case LineKind::State:
            line.add("instance", r.source).add("state", r.text);
            break;
        case LineKind::Container:
        case LineKind::Module:
            line.add(r.kind == LineKind::Container ? "tag" : "pd", r.source)
                .add("level", r.level)
                .add("seconds", r.seconds)
                .add("nanoseconds", r.nanoseconds)
                .add("text", r.text)
                .add("newline", r.newline);
            break;
        default:
            line.add("text", r.text);
            break;
    }
    return line.text();
}

std::optional<LogRecord> fromJson(const std::string& line) {
    auto object = support::readJsonLine(line);
    const std::string* kind = object ? object->string("kind") : nullptr;
    if (kind == nullptr) {
        return std::nullopt;
    }
    LogRecord r;
    auto text = [&](const char* key, std::string& out) {
        const std::string* value = object->string(key);
        if (value != nullptr) {
            out = *value;
        }
        return value != nullptr;
    };
    if (*kind == kindName(LineKind::State)) {
        r.kind = LineKind::State;
        bool whole = object->size() == 3 && text("instance", r.source) && text("state", r.text);
        return whole ? std::optional<LogRecord>(r) : std::nullopt;
    }
    if (*kind == kindName(LineKind::Container) || *kind == kindName(LineKind::Module)) {
        r.kind = *kind == kindName(LineKind::Container) ? LineKind::Container : LineKind::Module;
        auto seconds = object->integer("seconds");
        auto nanoseconds = object->integer("nanoseconds");
        auto newline = object->boolean("newline");
        bool whole =
            object->size() == 7 && text(r.kind == LineKind::Container ? "tag" : "pd", r.source) &&
            text("level", r.level) && text("text", r.text) && seconds && nanoseconds && newline;
        if (!whole) {
            return std::nullopt;
        }
        r.seconds = *seconds;
        r.nanoseconds = *nanoseconds;
        r.newline = *newline;
        return r;
    }
    if (*kind == kindName(LineKind::Other) && object->size() == 2 && text("text", r.text)) {
        return r;
    }
    return std::nullopt;
}

std::optional<LogRecord> readConsoleLine(const std::string& line) {
    std::optional<LogRecord> r;
    if (line.compare(0, 3, "$4_") == 0 || line.compare(0, 3, "$5_") == 0) {
        r = parse(line);
    } else if (line.compare(0, 1, "{") == 0) {
        r = fromJson(line);
    } else if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
        LogRecord module;
        if (parseConsoleModule(line, module)) {
            r = module;
        }
    }
    if (r && r->kind == LineKind::Other) {
        r.reset();
    }
    return r;
}

}  // namespace monitor
