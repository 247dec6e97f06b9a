// Option values of the tools, each refusal a sentence with the accepted range.
#include "tool_options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tools {

namespace {

// Turns option text into checked numbers, or into one sentence saying why not. Both parsers word
// the accepted range first, so that each refusal can end with it, then test in turn for empty
// text, malformed text and a value outside the range. They write to the caller's error only when
// they refuse.
std::string range(const std::string& low, const std::string& high, const std::string& unit) {
    return low + " to " + high + (unit.empty() ? "" : " " + unit);
}

}  // namespace

std::optional<uint64_t> parseWholeNumber(const std::string& text, const std::string& what,
                                         uint64_t min, uint64_t max, const std::string& unit,
                                         std::string& error) {
    const std::string accepted = range(std::to_string(min), std::to_string(max), unit);
    if (text.empty()) {
        error = what + " needs a value: " + accepted;
        return std::nullopt;
    }
    // "0x" alone is too short to count as hex; read as decimal it stops at the x and is refused.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = text.c_str() + (hex ? 2 : 0);
    // strtoull takes signs and blanks in front; a whole number here has none.
    bool plain = *digits != '\0' && *digits != '+' && *digits != '-' &&
                 !std::isspace(static_cast<unsigned char>(*digits));
    char* end = nullptr;
    // strtoull reports overflow only through errno and never clears it, so an older ERANGE would
    // refuse a good number.
    errno = 0;
    unsigned long long value = plain ? std::strtoull(digits, &end, hex ? 16 : 10) : 0;
    // end is still null when plain is false, so plain must be tested first.
    if (!plain || *end != '\0') {
        error = what + " \"" + text + "\" is not a whole number: give " + accepted;
        return std::nullopt;
    }
    if (errno == ERANGE || value < min || value > max) {
        error = what + " " + text + " is out of range: give " + accepted;
        return std::nullopt;
    }
    return value;
}

std::optional<double> parseSeconds(const std::string& text, const std::string& what, double max,
                                   std::string& error) {
    char high[32];
    std::snprintf(high, sizeof high, "%g", max);
    const std::string accepted = range("0", high, "seconds");
    if (text.empty()) {
        error = what + " needs a value: " + accepted;
        return std::nullopt;
    }
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // strtod also accepts "inf" and "nan", which isfinite turns away. A minus sign is let through,
    // so "-1" is refused below as out of range, not as malformed.
    bool plain = !std::isspace(static_cast<unsigned char>(text[0])) && text[0] != '+' &&
                 *end == '\0' && std::isfinite(value);
    if (!plain) {
        error = what + " \"" + text + "\" is not a number of seconds: give " + accepted;
        return std::nullopt;
    }
    if (value < 0 || value > max) {
        error = what + " " + text + " is out of range: give " + accepted;
        return std::nullopt;
    }
    return value;
}

std::string unknownOption(const std::string& option) {
    return "unknown option \"" + option + "\" (try --help)";
}

}  // namespace tools
