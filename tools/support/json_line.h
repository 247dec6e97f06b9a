// One JSON object a line, for the tools' --json output: scripts and log
// collectors read each line on its own. Strings are escaped as JSON asks,
// with every control character (C0, DEL and C1) as \u00XX so that a line is
// also safe on a terminal; a byte that is not part of valid UTF-8 becomes
// U+FFFD, so that whatever a sender put in a datagram the line is valid JSON.
//
//   tools::JsonLine line;
//   line.add("kind", "state").add("seconds", 12LL).add("newline", true);
//   puts(line.text().c_str());   // {"kind":"state","seconds":12,"newline":true}
#pragma once

#include <string>

namespace tools {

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

}  // namespace tools
