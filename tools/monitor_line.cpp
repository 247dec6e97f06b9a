// Monitoring datagrams into readable lines.
#include "monitor_line.h"

#include <cstdio>
#include <cstdlib>

namespace monitor {

namespace {

// Turns one datagram into one printable line. The first three characters choose the form: a state
// body is shown whole, while a timed body is split by splitTimed() and put together again with its
// time in front. A timed body that does not split falls through to the last form with its prefix
// kept, so no datagram is dropped. Text taken from the datagram passes through printable() on each
// path.
std::string printable(const std::string& text) {
    std::string t = text;
    if (!t.empty() && t.back() == '\n') {
        t.pop_back();
    }
    std::string out;
    for (unsigned char c : t) {
        if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// "tag~level/seconds nanoseconds:text" with signed decimal time fields.
bool splitTimed(const std::string& body, std::string& tag, std::string& level, long long& s,
                long long& ns, std::string& text) {
    // Each search starts at the separator before it, so later separators stay in the text: "a~b/1
    // 2:x:y" gives the text "x:y". After a miss the next search starts at 0, and the test below
    // rejects the body.
    size_t tilde = body.find('~');
    size_t slash = body.find('/', tilde == std::string::npos ? 0 : tilde);
    size_t space = body.find(' ', slash == std::string::npos ? 0 : slash);
    size_t colon = body.find(':', space == std::string::npos ? 0 : space);
    if (tilde == std::string::npos || slash == std::string::npos || space == std::string::npos ||
        colon == std::string::npos) {
        return false;
    }
    std::string sec = body.substr(slash + 1, space - slash - 1);
    std::string nsec = body.substr(space + 1, colon - space - 1);
    char* end = nullptr;
    s = std::strtoll(sec.c_str(), &end, 10);
    if (sec.empty() || *end != '\0') {
        return false;
    }
    ns = std::strtoll(nsec.c_str(), &end, 10);
    if (nsec.empty() || *end != '\0') {
        return false;
    }
    tag = body.substr(0, tilde);
    level = body.substr(tilde + 1, slash - tilde - 1);
    text = body.substr(colon + 1);
    return true;
}

}  // namespace

std::string describe(const std::string& datagram) {
    std::string kind = datagram.substr(0, 3);
    std::string body = datagram.size() > 3 ? datagram.substr(3) : "";
    if (kind == "$3_") {
        return "[state]     " + printable(body);
    }
    if (kind == "$4_" || kind == "$5_") {
        std::string tag, level, text;
        long long s = 0, ns = 0;
        if (splitTimed(body, tag, level, s, ns, text)) {
            char time[48];
            // Padding to nine digits keeps the fraction true: 5 s and 42 ns give 5.000000042.
            std::snprintf(time, sizeof time, "%lld.%09lld", s, ns);
            return std::string(kind == "$4_" ? "[container] " : "[module]    ") + time + " " +
                   printable(tag) + " " + printable(level) + ": " + printable(text);
        }
    }
    return "[other]     " + printable(datagram);
}

}  // namespace monitor
