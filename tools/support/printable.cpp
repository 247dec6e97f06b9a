// Terminal-safe text.
#include "printable.h"

#include <cstdio>

namespace support {

namespace {

bool isPrintable(unsigned char c) {
    return c >= 0x20 && c < 0x7F;
}

}  // namespace

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Taking the bytes as unsigned keeps %02X to two digits; a negative char would be widened and
    // print as eight, such as FFFFFFE9.
    for (unsigned char c : text) {
        if (isPrintable(c)) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string printable(const std::string& text, char replacement) {
    std::string out = text;
    for (char& c : out) {
        // Works byte by byte, so a two-byte UTF-8 character becomes two replacements.
        if (!isPrintable(static_cast<unsigned char>(c))) {
            c = replacement;
        }
    }
    return out;
}

}  // namespace support
