// Reading the values of command-line options and commands of the tools, so
// that every refusal says what is wrong and what would be accepted, in the
// same words in every tool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace support {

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

// The exit statuses of the tools, each listed by the tool's --help.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;    // the tool could not do its work (a port taken, ...)
constexpr int kExitUsage = 2;     // a bad command line
constexpr int kExitNoAnswer = 3;  // no lock answered

// One long option of a tool. `take` is called with its value ("" for an
// option without one) and refuses it by returning false with `error` set.
// A value option given without its value is refused with "--NAME " followed
// by `missing` when that is set; otherwise `take` is called with "" and
// words the refusal itself (parseWholeNumber does: "--gap needs a value").
struct Option {
    const char* name;  // without the dashes: "wait"
    bool takesValue;
    std::function<bool(const std::string& value, std::string& error)> take;
    const char* missing = nullptr;
};

// Reads a tool's command line the way getopt_long does: "--wait 1" and
// "--wait=1", any unambiguous prefix ("--wa 1"), "--" ending the options;
// --help, -h and --version are known to every tool. The tools take no other
// arguments, so anything left after the options is refused. Options are
// taken in order; the first refusal stops the taking, but --help and
// --version anywhere before "--" still win, so that a user who asks for help
// gets it.
enum class CommandLine { Run, Help, Version, Refused };
CommandLine readCommandLine(int argc, char** argv, const std::vector<Option>& options,
                            std::string& error);

// The whole front of a tool's main: reads the command line and, when the
// tool should not go on, prints the usage (--help, on stdout), the version,
// or "PROGRAM: error" on stderr, and gives the exit status to return.
// Nothing when the tool should run.
std::optional<int> handleCommandLine(const char* program, int argc, char** argv,
                                     const std::vector<Option>& options, void (*usage)(FILE* to));

// "PROGRAM VERSION", the project's version, as --version prints it.
std::string versionLine(const char* program);

}  // namespace support
