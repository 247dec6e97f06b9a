// JSON lines for the tools' --json output, and their strict reader.
#include "json_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace support {

namespace {

// The length of the valid UTF-8 sequence at text[i] (1 to 4), or 0 when the
// byte there starts none: a stray continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF or a sequence cut short.
size_t utf8Length(const std::string& text, size_t i) {
    // Plain char may be signed, in which case bytes from 0x80 up would compare as negative; every
    // test below needs 0 to 255.
    auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = at(i);
    // C0 and C1 could only begin overlong forms, and F5 and above only values past U+10FFFF, so
    // none of them counts as a first byte.
    size_t n = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    // Checked before the loop, which can then read all n bytes without running past the end.
    if (n == 0 || i + n > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((at(i + k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    // The first byte alone leaves four cases open, settled by the second: E0 80 would be overlong,
    // ED A0 is U+D800, a surrogate, F0 80 is overlong, and F4 90 is U+110000.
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

// `code` (at most U+10FFFF, no surrogate) appended as UTF-8.
void appendUtf8(std::string& out, unsigned long code) {
    // Each branch puts the high bits in the first byte and six more in each byte after it: U+20AC
    // gives E2 82 AC.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// One line read from left to right; each step either moves past what it
// read or names what it found wrong in `error` and returns false.
class Reader {
  public:
    // Keeps a reference, not a copy, so the line must outlive the reader.
    explicit Reader(const std::string& line) : s_(line) {}

    // Members read before a failure stay in `members`, so the caller must drop them when this
    // returns false.
    bool object(JsonObject::Members& members) {
        blanks();
        if (!take('{')) {
            return fail("not a JSON object");
        }
        blanks();
        // The empty object is accepted only here. After a comma the loop insists on another key,
        // so {"a":1,} fails.
        if (take('}')) {
            return end();
        }
        for (;;) {
            std::string key;
            JsonValue value;
            blanks();
            if (!string(key)) {
                return false;
            }
            blanks();
            if (!take(':')) {
                return fail("no ':' after the key \"" + key + "\"");
            }
            blanks();
            if (!this->value(value)) {
                return false;
            }
            for (const auto& m : members) {
                if (m.first == key) {
                    return fail("the key \"" + key + "\" is given twice");
                }
            }
            members.emplace_back(std::move(key), std::move(value));
            blanks();
            if (take('}')) {
                return end();
            }
            if (!take(',')) {
                return fail("no ',' or '}' after a member");
            }
        }
    }

    const std::string& error() const { return error_; }

  private:
    // Returns false so that a caller can report and leave in one statement. The offset counts from
    // zero and is where reading stopped, which may lie after the faulty token; a later call
    // replaces an earlier message.
    bool fail(const std::string& why) {
        error_ = why + " (at byte " + std::to_string(i_) + ")";
        return false;
    }
    // A mismatch moves nothing and sets no error, so callers can use this to probe for optional
    // characters.
    bool take(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void blanks() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) {
            ++i_;
        }
    }
    bool end() {
        blanks();
        return i_ == s_.size() || fail("more after the object");
    }
    // Moves only on a full match and does not look at what follows: in "truex" the word is taken,
    // and object() then stops at the x. At the end of the line the comparison sees an empty rest
    // and fails.
    bool word(const char* w) {
        std::string text(w);
        if (s_.compare(i_, text.size(), text) != 0) {
            return false;
        }
        i_ += text.size();
        return true;
    }

    // The first character decides the type. Blanks must already be skipped, as object() does.
    bool value(JsonValue& v) {
        if (i_ >= s_.size()) {
            return fail("a value missing");
        }
        char c = s_[i_];
        if (c == '"') {
            v.type = JsonValue::Type::String;
            return string(v.text);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            v.type = JsonValue::Type::Integer;
            return integer(v.integer);
        }
        v.type = JsonValue::Type::Boolean;
        if (word("true")) {
            v.boolean = true;
            return true;
        }
        if (word("false")) {
            v.boolean = false;
            return true;
        }
        // Only reached once true and false have failed to match. Testing for null steps over it,
        // so that error's offset lies just after the word.
        return fail(c == '{' || c == '[' ? "a nested value"
                    : word("null")       ? "a null value"
                                         : "not a value");
    }

    // -?(0|[1-9][0-9]*), within long long.
    bool integer(long long& out) {
        size_t start = i_;
        // The sign is optional, so the result is ignored; `digits` marks where the digits must
        // start.
        take('-');
        size_t digits = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            ++i_;
        }
        if (i_ == digits) {
            return fail("a number without digits");
        }
        // A single zero passes, and so does -0, which reads as 0; 007 is refused.
        if (s_[digits] == '0' && i_ - digits > 1) {
            return fail("a number with a leading zero");
        }
        // Without this check 12.5 would be read as 12 and the point reported as a missing comma.
        if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) {
            return fail("not a whole number");
        }
        std::string text = s_.substr(start, i_ - start);
        // strtoll reports overflow through errno but never clears it, so a value left by an
        // earlier call would look like a failure. 9223372036854775807 passes, one more fails.
        errno = 0;
        out = std::strtoll(text.c_str(), nullptr, 10);
        return errno == 0 || fail("a number out of range");
    }

    // Four hexadecimal digits after "\u".
    bool hex4(unsigned long& code) {
        // The position moves only after all four digits have been read, so an error points at the
        // first of them.
        if (i_ + 4 > s_.size()) {
            return fail("a \\u escape cut short");
        }
        code = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = s_[i_ + k];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) {
                return fail("a \\u escape with a digit that is not hexadecimal");
            }
            code = code * 16 + static_cast<unsigned long>(d);
        }
        i_ += 4;
        return true;
    }

    // Called with the backslash already taken; decodes one escape and appends it to `out`.
    bool escape(std::string& out) {
        if (i_ >= s_.size()) {
            return fail("a string cut short");
        }
        char c = s_[i_++];
        switch (c) {
            case '"':
            case '\\':
            case '/':
                out += c;
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u':
                break;
            default:
                return fail(std::string("an unknown escape \\") + c);
        }
        unsigned long code = 0;
        if (!hex4(code)) {
            return false;
        }
        if (code >= 0xDC00 && code <= 0xDFFF) {
            return fail("a lone low surrogate");
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned long low = 0;
            if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                return fail("a high surrogate without its low one");
            }
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, code);
        return true;
    }

    bool string(std::string& out) {
        if (!take('"')) {
            return fail("not a string");
        }
        for (;;) {
            if (i_ >= s_.size()) {
                return fail("a string cut short");
            }
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c == '\\') {
                ++i_;
                if (!escape(out)) {
                    return false;
                }
            } else if (c < 0x20) {
                // Only bytes below 0x20 are refused raw, as in JSON itself; DEL and the C1
                // controls are accepted here although jsonString escapes them.
                return fail("a control character in a string");
            } else {
                size_t n = utf8Length(s_, i_);
                if (n == 0) {
                    return fail("invalid UTF-8 in a string");
                }
                out.append(s_, i_, n);
                i_ += n;
            }
        }
    }

    const std::string& s_;
    // Never exceeds s_.size(), which word() relies on: compare throws when its start lies past the
    // end.
    size_t i_ = 0;
    std::string error_;
};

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
            // With C2 in front, the second byte equals the code point: C2 85 is U+0085.
            escape(out, static_cast<unsigned char>(text[i + 1]));  // a C1 control, U+0080..U+009F
            i += 2;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out + "\"";
}

// The opening brace is written with the first member and the closing one only by text(), so
// members can be added after text() was called. Keys are not checked for repeats, which
// readJsonLine would refuse.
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

// Values above the long long range are written in full, but readJsonLine refuses them as out of
// range.
JsonLine& JsonLine::add(const char* key, unsigned long long value) {
    return field(key, std::to_string(value));
}

JsonLine& JsonLine::add(const char* key, bool value) {
    return field(key, value ? "true" : "false");
}

// `json` goes in unescaped and unchecked, so the caller answers for its validity.
JsonLine& JsonLine::addRaw(const char* key, const std::string& json) {
    return field(key, json);
}

// The first member with the key decides; one of another type gives null, the same as a missing
// key.
const JsonValue* JsonObject::find(const std::string& key, JsonValue::Type type) const {
    for (const auto& m : members_) {
        if (m.first == key) {
            return m.second.type == type ? &m.second : nullptr;
        }
    }
    return nullptr;
}

// The pointer leads into this object's members, so it must not be used after the object is gone.
const std::string* JsonObject::string(const std::string& key) const {
    const JsonValue* v = find(key, JsonValue::Type::String);
    return v != nullptr ? &v->text : nullptr;
}

std::optional<long long> JsonObject::integer(const std::string& key) const {
    const JsonValue* v = find(key, JsonValue::Type::Integer);
    return v != nullptr ? std::optional<long long>(v->integer) : std::nullopt;
}

// Test for presence before the value: an empty result and a stored false both differ from true.
std::optional<bool> JsonObject::boolean(const std::string& key) const {
    const JsonValue* v = find(key, JsonValue::Type::Boolean);
    return v != nullptr ? std::optional<bool>(v->boolean) : std::nullopt;
}

std::optional<JsonObject> readJsonLine(const std::string& line, std::string* error) {
    Reader reader(line);
    JsonObject::Members members;
    if (!reader.object(members)) {
        if (error != nullptr) {
            *error = reader.error();
        }
        return std::nullopt;
    }
    return JsonObject(std::move(members));
}

}  // namespace support
