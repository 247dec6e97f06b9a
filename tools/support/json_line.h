// One JSON object a line, for the tools' --json output: scripts and log
// collectors read each line on its own, and so does a tool that reads
// another's output (readJsonLine, the strict reader of such a line). Strings are escaped as JSON
// asks, with every control character (C0, DEL and C1) as \u00XX so that a line is also safe on a
// terminal; a byte that is not part of valid UTF-8 becomes U+FFFD, so that whatever a sender put in
// a datagram the line is valid JSON.
//
//   support::JsonLine line;
//   line.add("kind", "state").add("seconds", 12LL).add("newline", true);
//   puts(line.text().c_str());   // {"kind":"state","seconds":12,"newline":true}
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

// `text` as a JSON string literal, quotes included.
std::string jsonString(const std::string& text);

class JsonLine {
  public:
    JsonLine& add(const char* key, const std::string& value);
    JsonLine& add(const char* key, const char* value) { return add(key, std::string(value)); }
    JsonLine& add(const char* key, long long value);
    JsonLine& add(const char* key, unsigned long long value);
    JsonLine& add(const char* key, bool value);
    // A value already written as JSON (an object or array of its own).
    JsonLine& addRaw(const char* key, const std::string& json);

    // The object, without a newline.
    std::string text() const { return body_.empty() ? "{}" : body_ + "}"; }

  private:
    JsonLine& field(const char* key, const std::string& json);
    std::string body_;
};

// One member's value in a flat object: a string, a whole number or a truth
// value (what JsonLine writes, addRaw aside).
struct JsonValue {
    enum class Type { String, Integer, Boolean };
    Type type = Type::String;
    std::string text;       // String: the decoded bytes (UTF-8)
    long long integer = 0;  // Integer
    bool boolean = false;   // Boolean
};

// A flat JSON object read from one line, its members in the order written.
class JsonObject {
  public:
    using Members = std::vector<std::pair<std::string, JsonValue>>;
    explicit JsonObject(Members members) : members_(std::move(members)) {}

    size_t size() const { return members_.size(); }
    const Members& members() const { return members_; }
    // The member's value when it is there with that type; else nothing.
    const std::string* string(const std::string& key) const;
    std::optional<long long> integer(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;

  private:
    const JsonValue* find(const std::string& key, JsonValue::Type type) const;
    Members members_;
};

// Reads `line` (without its newline) as one flat JSON object: string keys,
// each once, with string, whole-number (within long long) or true/false
// values, blanks allowed between the tokens. Nothing, with `error` (when
// given) saying what is wrong, for anything else: a nested object or array,
// null, a fraction or an exponent, a number out of range, a key given twice,
// a bad escape or a lone surrogate, a raw control character or invalid UTF-8
// in a string, anything after the object.
std::optional<JsonObject> readJsonLine(const std::string& line, std::string* error = nullptr);

}  // namespace support
