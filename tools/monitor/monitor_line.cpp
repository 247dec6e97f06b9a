// The monitoring lines' codec: datagrams into records, records into readable
// lines and JSON.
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
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && errno == 0;
}

// "source~level/seconds nanoseconds:text" into `r`; false when a field is
// missing or a time field is no number.
bool parseTimed(const std::string& body, LogRecord& r) {
    size_t tilde = body.find('~');
    size_t slash = body.find('/', tilde == std::string::npos ? 0 : tilde);
    size_t space = body.find(' ', slash == std::string::npos ? 0 : slash);
    size_t colon = body.find(':', space == std::string::npos ? 0 : space);
    if (tilde == std::string::npos || slash == std::string::npos || space == std::string::npos ||
        colon == std::string::npos ||
        !parseSigned(body.substr(slash + 1, space - slash - 1), r.seconds) ||
        !parseSigned(body.substr(space + 1, colon - space - 1), r.nanoseconds)) {
        return false;
    }
    r.source = body.substr(0, tilde);
    r.level = body.substr(tilde + 1, slash - tilde - 1);
    r.text = body.substr(colon + 1);
    r.newline = !r.text.empty() && r.text.back() == '\n';
    if (r.newline) {
        r.text.pop_back();
    }
    return true;
}

}  // namespace

LogRecord parse(const std::string& datagram) {
    LogRecord r;
    std::string kind = datagram.substr(0, 3);
    std::string body = datagram.size() > 3 ? datagram.substr(3) : "";
    if (kind == "$3_") {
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
    r = LogRecord{};
    r.text = datagram;
    return r;
}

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
    mark.resize(12, ' ');
    switch (r.kind) {
        case LineKind::State:
            return mark + printable(r.source) + ":" + printable(r.text);
        case LineKind::Container:
        case LineKind::Module: {
            char time[48];
            std::snprintf(time, sizeof time, "%lld.%09lld", r.seconds, r.nanoseconds);
            return mark + time + " " + printable(r.source) + " " + printable(r.level) + ": " +
                   printable(r.text);
        }
        default: {
            bool newline = !r.text.empty() && r.text.back() == '\n';
            return mark + printable(r.text.substr(0, r.text.size() - (newline ? 1 : 0)));
        }
    }
}

std::string describe(const std::string& datagram) {
    return describe(parse(datagram));
}

std::optional<LogRecord> readDescribed(const std::string& line) {
    size_t close = line.find(']');
    if (line.empty() || line[0] != '[' || close == std::string::npos) {
        return std::nullopt;
    }
    std::string kind = line.substr(1, close - 1);
    size_t start = line.find_first_not_of(' ', close + 1);
    std::string body = start == std::string::npos ? "" : line.substr(start);
    LogRecord r;
    if (kind == "state") {
        size_t colon = body.rfind(':');
        r.kind = LineKind::State;
        r.source = colon == std::string::npos ? "" : body.substr(0, colon);
        r.text = colon == std::string::npos ? body : body.substr(colon + 1);
        return r;
    }
    if (kind != kindName(LineKind::Container) && kind != kindName(LineKind::Module)) {
        return std::nullopt;
    }
    // "s.nnnnnnnnn source level: text"
    size_t dot = body.find('.');
    size_t space = dot == std::string::npos ? dot : body.find(' ', dot);
    size_t sourceEnd = space == std::string::npos ? space : body.find(' ', space + 1);
    size_t levelEnd = sourceEnd == std::string::npos ? sourceEnd : body.find(": ", sourceEnd + 1);
    if (levelEnd == std::string::npos || !parseSigned(body.substr(0, dot), r.seconds) ||
        !parseSigned(body.substr(dot + 1, space - dot - 1), r.nanoseconds)) {
        return std::nullopt;
    }
    r.kind = kind == kindName(LineKind::Container) ? LineKind::Container : LineKind::Module;
    r.source = body.substr(space + 1, sourceEnd - space - 1);
    r.level = body.substr(sourceEnd + 1, levelEnd - sourceEnd - 1);
    r.text = body.substr(levelEnd + 2);
    return r;
}

std::string toJson(const LogRecord& r) {
    tools::JsonLine line;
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

}  // namespace monitor
