// Option values of the tools, each refusal a sentence with the accepted range.
#include "tool_options.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef TUMBLERIX_VERSION
#error "TUMBLERIX_VERSION, the project's version, is given by the build"
#endif

namespace support {

namespace {

std::string range(const std::string& low, const std::string& high, const std::string& unit) {
    return low + " to " + high + (unit.empty() ? "" : " " + unit);
}

// getopt_long's codes for the options: a tool's own from kFirstOwn on, in
// the order given; help and version below them, clear of any letter.
constexpr int kHelp = 'h';
constexpr int kVersion = 255;
constexpr int kFirstOwn = 256;

// "--name" of an argument "--name=value" (or "--name").
std::string optionWord(const char* argument) {
    const char* equals = std::strchr(argument, '=');
    return equals == nullptr ? std::string(argument)
                             : std::string(argument, static_cast<size_t>(equals - argument));
}

// Why getopt_long refused argv[optind - 1] ('?' or ':' with `code` its
// optopt), in the tools' words.
std::string refusal(int result, int code, const char* argument, const std::vector<Option>& options,
                    const std::vector<option>& table) {
    if (code >= kFirstOwn) {
        const Option& o = options[static_cast<size_t>(code - kFirstOwn)];
        if (result == ':') {
            if (o.missing != nullptr) {
                return std::string("--") + o.name + " " + o.missing;
            }
            // The option words its own refusal of no value.
            std::string why;
            if (!o.take("", why)) {
                return why;
            }
            return std::string("--") + o.name + " needs a value";
        }
        return std::string("--") + o.name + " takes no value";
    }
    if (code == kHelp && std::strncmp(argument, "--", 2) == 0) {
        return "--help takes no value";
    }
    if (code == kVersion) {
        return "--version takes no value";
    }
    if (code != 0) {
        return unknownOption(std::string("-") + static_cast<char>(code));
    }
    // A long option that is unknown, or the start of more than one.
    std::string word = optionWord(argument);
    std::string matches;
    int count = 0;
    for (const option& o : table) {
        if (o.name != nullptr && std::strncmp(o.name, word.c_str() + 2, word.size() - 2) == 0) {
            matches += std::string(count++ == 0 ? "" : ", ") + "--" + o.name;
        }
    }
    if (count > 1) {
        return "option \"" + word + "\" is ambiguous: " + matches + " (try --help)";
    }
    return unknownOption(word);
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
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = text.c_str() + (hex ? 2 : 0);
    // strtoull takes signs and blanks in front; a whole number here has none.
    bool plain = *digits != '\0' && *digits != '+' && *digits != '-' &&
                 !std::isspace(static_cast<unsigned char>(*digits));
    char* end = nullptr;
    errno = 0;
    unsigned long long value = plain ? std::strtoull(digits, &end, hex ? 16 : 10) : 0;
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

CommandLine readCommandLine(int argc, char** argv, const std::vector<Option>& options,
                            std::string& error) {
    std::vector<option> table;
    for (size_t i = 0; i < options.size(); ++i) {
        table.push_back({options[i].name, options[i].takesValue ? required_argument : no_argument,
                         nullptr, kFirstOwn + static_cast<int>(i)});
    }
    table.push_back({"help", no_argument, nullptr, kHelp});
    table.push_back({"version", no_argument, nullptr, kVersion});
    table.push_back({nullptr, 0, nullptr, 0});
    error.clear();
    // "+": no argument is moved, the options end at the first that is none;
    // ":": a missing value is told apart from an unknown option. Both the
    // messages getopt_long would print and its state from a run before are
    // left out (optind 0 starts it afresh).
    opterr = 0;
    optind = 0;
    for (;;) {
        int result = getopt_long(argc, argv, "+:h", table.data(), nullptr);
        if (result == -1) {
            break;
        }
        if (result == kHelp || result == kVersion) {
            error.clear();
            return result == kHelp ? CommandLine::Help : CommandLine::Version;
        }
        if (!error.empty()) {
            continue;  // after a refusal, only --help and --version are looked for
        }
        if (result == '?' || result == ':') {
            error = refusal(result, optopt, argv[optind - 1], options, table);
            continue;
        }
        const Option& o = options[static_cast<size_t>(result - kFirstOwn)];
        std::string why;
        if (!o.take(optarg != nullptr ? optarg : "", why)) {
            error = why;
        }
    }
    if (error.empty() && optind < argc) {
        error = std::string("unexpected argument \"") + argv[optind] + "\" (try --help)";
    }
    return error.empty() ? CommandLine::Run : CommandLine::Refused;
}

std::optional<int> handleCommandLine(const char* program, int argc, char** argv,
                                     const std::vector<Option>& options, void (*usage)(FILE* to)) {
    std::string error;
    switch (readCommandLine(argc, argv, options, error)) {
        case CommandLine::Run:
            return std::nullopt;
        case CommandLine::Help:
            usage(stdout);
            return kExitOk;
        case CommandLine::Version:
            std::printf("%s\n", versionLine(program).c_str());
            return kExitOk;
        case CommandLine::Refused:
            break;
    }
    std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    return kExitUsage;
}

std::string versionLine(const char* program) {
    return std::string(program) + " " + TUMBLERIX_VERSION;
}

}  // namespace support
