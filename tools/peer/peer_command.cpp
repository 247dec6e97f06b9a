// The peer's command parser: one word, then its argument checked against
// what the command accepts.
#include "peer_command.h"

#include <cctype>
#include <map>
#include <sstream>

#include "tool_options.h"

namespace peer {

namespace {

// Hex digits, in pairs or not, separated or not by white space, ',' or ':';
// the scan stops at the first other character, which `bad` then holds.
struct HexDigits {
    // Holds complete pairs only: a last digit without a partner is counted in `digits` but adds no
    // byte here.
    support::Bytes bytes;
    size_t digits = 0;
    std::optional<char> bad;
};

HexDigits scanHex(const std::string& text) {
    HexDigits h;
    // The first digit of a pair waits here, and -1 means none is waiting. Separators leave it
    // alone, so "3 0" gives the same byte 0x30 as "30".
    int high = -1;
    for (char c : text) {
        // The cast matters because the <cctype> functions are undefined for negative values, which
        // a plain char above 0x7F can be.
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ':') {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            h.bad = c;
            return h;
        }
        ++h.digits;
        int v = std::isdigit(static_cast<unsigned char>(c))
                    ? c - '0'
                    : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            // For "ec" the waiting digit is 14 and v is 12, so the byte is 14 * 16 + 12 = 236
            // (0xEC).
            h.bytes.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return h;
}

}  // namespace

std::optional<support::Bytes> parseHex(const std::string& text) {
    HexDigits h = scanHex(text);
    // Text with no digits at all passes both tests and gives an empty vector, not null.
    if (h.bad || h.digits % 2 != 0) {
        return std::nullopt;
    }
    return std::move(h.bytes);
}

std::optional<Command> parseCommand(const std::string& line, std::string& error) {
    std::istringstream in(line);
    std::string word, arg;
    in >> word;
    // The argument is the whole rest of the line, so the spaces inside "raw 30 01" survive. With
    // nothing after the word, `arg` stays empty.
    std::getline(in >> std::ws, arg);
    // Trailing white space goes too, including a carriage return, so "up " still counts as having
    // no argument.
    while (!arg.empty() && std::isspace(static_cast<unsigned char>(arg.back()))) {
        arg.pop_back();
    }
    Command c;
    using Kind = Command::Kind;
    // A blank line leaves `word` empty and matches the first entry. Matching is case-sensitive:
    // "Up" falls through to the unknown command error.
    static const std::map<std::string, Kind> bare = {
        {"", Kind::Nothing}, {"quit", Kind::Quit}, {"q", Kind::Quit},         {"help", Kind::Help},
        {"up", Kind::Up},    {"down", Kind::Down}, {"request", Kind::Request}};
    if (auto b = bare.find(word); b != bare.end()) {
        if (!arg.empty()) {
            error = word + " takes no argument (got \"" + arg + "\")";
            return std::nullopt;
        }
        c.kind = b->second;
        return c;
    }
    if (word == "unknown" || word == "pull") {
        c.kind = word == "unknown" ? Kind::Unknown : Kind::Pull;
        // The value used when no EUID is given; an argument replaces it below.
        c.number = word == "unknown" ? 0 : support::kAllVersionedData;
        if (!arg.empty()) {
            auto euid = support::parseWholeNumber(arg, word + " EUID", 0, 0xFFFFFFFF, "", error);
            if (!euid) {
                return std::nullopt;
            }
            c.number = static_cast<uint32_t>(*euid);
        }
        return c;
    }
    if (word == "big") {
        auto padding =
            support::parseWholeNumber(arg, "big", 0, support::kMaxPadding,
                                      "bytes of padding (a message of at most " +
                                          std::to_string(support::kLargestMessage) + " bytes)",
                                      error);
        if (!padding) {
            return std::nullopt;
        }
        c.kind = Kind::Big;
        c.padding = static_cast<size_t>(*padding);
        return c;
    }
    if (word == "lp") {
        auto lp = support::parseWholeNumber(arg, "lp", 0, 0xFFFFFFFF, "", error);
        if (!lp) {
            return std::nullopt;
        }
        c.kind = Kind::Lp;
        c.number = static_cast<uint32_t>(*lp);
        return c;
    }
    if (word == "raw") {
        // Scanned directly instead of through parseHex, whose null could not tell the three errors
        // below apart.
        HexDigits h = scanHex(arg);
        // Must come before the digit counts, which cover only the text up to the bad character:
        // "3g" would otherwise be reported as an odd number of digits.
        if (h.bad) {
            error = std::string("raw: '") + *h.bad +
                    "' is not a hex digit: give the datagram's bytes as hex pairs, "
                    "for example raw 30 01 00 00";
            return std::nullopt;
        }
        const size_t digits = h.digits;
        if (digits == 0) {
            error = "raw needs the datagram's bytes as hex pairs, for example raw 30 01 00 00";
            return std::nullopt;
        }
        if (digits % 2 != 0) {
            error = "raw: an odd number of hex digits (" + std::to_string(digits) +
                    "): give two digits for every byte";
            return std::nullopt;
        }
        // The count is even and above zero here, so half of it is exactly the size of `h.bytes`.
        if (digits / 2 > support::kMaxDatagram) {
            error = "raw: " + std::to_string(digits / 2) +
                    " bytes do not fit in one datagram: give 1 to " +
                    std::to_string(support::kMaxDatagram) + " bytes";
            return std::nullopt;
        }
        c.kind = Kind::Raw;
        c.datagram = std::move(h.bytes);
        return c;
    }
    error = "unknown command \"" + word + "\" (try help)";
    return std::nullopt;
}

}  // namespace peer
