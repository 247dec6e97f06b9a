// JSON lines for the tools' --json output.
#include "json_line.h"

#include <cstdio>

namespace tools {

namespace {

// The length of the valid UTF-8 sequence at text[i] (1 to 4), or 0 when the
// byte there starts none: a stray continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF or a sequence cut short.
size_t utf8Length(const std::string& text, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = at(i);
    size_t n = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    if (n == 0 || i + n > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((at(i + k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    unsigned char second = n > 1 ? at(i + 1) : 0;
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) ||
        (c == 0xF0 && second < 0x90) || (c == 0xF4 && second >= 0x90)) {
        return 0;
    }
    return n;
}

void escape(std::string& out, unsigned code) {
    char b[8];
    std::snprintf(b, sizeof b, "\\u%04x", code);
    out += b;
}

}  // namespace

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = utf8Length(text, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            escape(out, c);
            ++i;
        } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            escape(out, static_cast<unsigned char>(text[i + 1]));  // a C1 control, U+0080..U+009F
            i += 2;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out + "\"";
}

JsonLine& JsonLine::field(const char* key, const std::string& json) {
    body_ += body_.empty() ? "{" : ",";
    body_ += jsonString(key) + ":" + json;
    return *this;
}

JsonLine& JsonLine::add(const char* key, const std::string& value) {
    return field(key, jsonString(value));
}

JsonLine& JsonLine::add(const char* key, long long value) {
    return field(key, std::to_string(value));
}

JsonLine& JsonLine::add(const char* key, unsigned long long value) {
    return field(key, std::to_string(value));
}

JsonLine& JsonLine::add(const char* key, bool value) {
    return field(key, value ? "true" : "false");
}

JsonLine& JsonLine::addRaw(const char* key, const std::string& json) {
    return field(key, json);
}

}  // namespace tools
