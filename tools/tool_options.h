// Reading the values of command-line options and commands of the tools, so
// that every refusal says what is wrong and what would be accepted, in the
// same words in every tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tools {

// A whole number from `min` to `max`, written in decimal or in hex after
// "0x". `what` names the value in the error ("--gap", "big"), `unit` follows
// the range ("milliseconds"; may be empty). Nothing, with `error` set to one
// sentence, when the text is empty, not a whole number, or out of range:
//   --gap needs a value: 0 to 60000 milliseconds
//   --gap "1.5" is not a whole number: give 0 to 60000 milliseconds
//   --gap 70000 is out of range: give 0 to 60000 milliseconds
std::optional<uint64_t> parseWholeNumber(const std::string& text, const std::string& what,
                                         uint64_t min, uint64_t max, const std::string& unit,
                                         std::string& error);

// A number of seconds from 0 to `max`, fractions allowed ("0.25"), with the
// same errors as above.
std::optional<double> parseSeconds(const std::string& text, const std::string& what, double max,
                                   std::string& error);

// "unknown option "--x" (try --help)" and its kind, one wording for all tools.
std::string unknownOption(const std::string& option);

}  // namespace tools
