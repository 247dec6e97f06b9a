// The control panel for the combination lock: a keypad and a four-character
// display in the terminal. Each key typed goes to the lock as one datagram to
// 127.0.0.1:9000; display texts arrive on 127.0.0.1:9001. Interactive (with
// the consoles of programs it starts shown in a pane), or scripted: send
// keys, print every display text with its time, exit.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "panel_console.h"
#include "panel_link.h"
#ifdef TUMBLERIX_PANEL_SCREEN
#include "panel_screen.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: tumblerix-panel [--run COMMAND | --run-peer COMMAND]... [--title TEXT]\n"
                 "       tumblerix-panel --keys KEYS [--wait SECONDS] [--gap MILLISECONDS]\n"
                 "\n"
                 "Interactive: type 0-9 (digit), L (lock), R (reset); ? shows the help, q quits.\n"
                 "Each --run COMMAND is started on a terminal of its own, its console shown\n"
                 "in a pane, and stopped when the panel quits; the last one is the lock.\n"
                 "--run-peer COMMAND starts a program the same way and sends it the\n"
                 "command lines typed after ':' on its standard input.\n"
                 "Scripted (--keys): sends each character of KEYS as one key press, GAP ms\n"
                 "apart (0), prints every display text received as \"SECONDS TEXT\" (time\n"
                 "since the start), and exits SECONDS (2) after the last key.\n");
}

double elapsedSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes bytes outside 0x20 to 0x7e as \x and two hex digits, so a control byte cannot move the
// cursor or break the line: a newline in a text shows as \x0a. The time is padded to seven places,
// 1.5 giving "  1.500".
void printText(double at, const std::string& text) {
    std::string shown;
    for (char c : text) {
        // Plain char may be signed; without the cast a byte such as 0xe9 would fail the range test
        // as a negative number and be formatted as ffffffe9.
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) {
            shown += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            shown += hex;
        }
    }
    std::printf("%7.3f %s\n", at, shown.c_str());
    std::fflush(stdout);
}

// Receives and prints display texts until `until`.
int receiveUntil(panel::PanelLink& link, Clock::time_point start, Clock::time_point until) {
    int count = 0;
    for (;;) {
        // Worked out anew on each pass, since a text that arrives early uses up just part of the
        // time. Fractions of a millisecond are dropped, so the wait may end up to one millisecond
        // before `until`.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            return count;
        }
        // Coming back without a text does not end the wait; the time test above does.
        if (auto text = link.receive(static_cast<int>(left.count()))) {
            printText(elapsedSince(start), *text);
            ++count;
        }
    }
}

// Sends the keys in order and prints what arrives between and after them, with times counted from
// one common start. A key that cannot be sent ends the run at once with status 1, and the
// remaining keys are not tried.
int runScripted(panel::PanelLink& link, const std::string& keys, double waitSeconds, long gapMs) {
    auto start = Clock::now();
    int received = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!link.sendKey(keys[i])) {
            std::fprintf(stderr, "tumblerix-panel: cannot send key '%c' to 127.0.0.1:9000\n",
                         keys[i]);
            return 1;
        }
        // The gap is spent receiving, not sleeping, so texts are printed with the time they came.
        // The last key has no gap because the final wait follows it: "12L" with a gap of 100 gives
        // two gaps of 100 ms, then the wait.
        if (gapMs > 0 && i + 1 < keys.size()) {
            received += receiveUntil(link, start, Clock::now() + std::chrono::milliseconds(gapMs));
        }
    }
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(waitSeconds));
    received += receiveUntil(link, start, until);
    // A hint on stderr, not a failure: the status stays 0, so a script that needs a display text
    // must look at the output.
    if (received == 0) {
        std::fprintf(stderr, "tumblerix-panel: no display text arrived (is the lock running?)\n");
    }
    return 0;
}

// Accepts the text only when strtod used all of it and found at least one character to use;
// "1.5s", an empty text and negative numbers are refused. `value` is overwritten even then, which
// main can afford because a refusal leads to the usage text and exit.
bool parseNumber(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string keys;
    bool scripted = false;
    double waitSeconds = 2.0;
    double gapMs = 0;
    std::vector<std::string> commands;
    // Kept in step with `commands`: entry i here belongs to command i there.
    std::vector<bool> takesInput;  // for each command: the ':' lines go to it
    std::string title = "Tumblerix control panel";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that needs a value but comes last matches none of the branches that test this,
        // and so ends in the usage error.
        bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--keys" && hasValue) {
            keys = argv[++i];
            // A flag of its own, so that --keys with an empty value still means a scripted run,
            // which sends nothing and just listens for the wait.
            scripted = true;
        } else if (a == "--wait" && hasValue && parseNumber(argv[i + 1], waitSeconds)) {
            // The condition has read argv[i + 1] without moving on; the value is skipped here,
            // once it is known to be good.
            ++i;
        } else if (a == "--gap" && hasValue && parseNumber(argv[i + 1], gapMs)) {
            ++i;
        } else if ((a == "--run" || a == "--run-peer") && hasValue) {
            commands.push_back(argv[++i]);
            // `a` is a copy of the option's name, so it still tells the two options apart after
            // `i` has moved to the value.
            takesInput.push_back(a == "--run-peer");
        } else if (a == "--title" && hasValue) {
            title = argv[++i];
        } else {
            usage(stderr);
            return 2;
        }
    }
    // Checked before the link is opened, so a refused command line binds no port and starts no
    // program.
    if (scripted && !commands.empty()) {
        std::fprintf(stderr, "tumblerix-panel: --run is for the interactive panel only\n");
        return 2;
    }

    panel::PanelLink link;
    std::string error;
    if (!link.open(error)) {
        std::fprintf(stderr, "tumblerix-panel: %s\n", error.c_str());
        return 1;
    }
    if (scripted) {
        // The cast drops fractions of a millisecond: a gap of 0.5 becomes 0, and the keys go out
        // with no pause.
        return runScripted(link, keys, waitSeconds, static_cast<long>(gapMs));
    }

#ifdef TUMBLERIX_PANEL_SCREEN
    // Both ends must be terminals, as keys are read from one and the screen is drawn on the other.
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        std::fprintf(stderr,
                     "tumblerix-panel: the interactive panel needs a terminal; "
                     "use --keys in scripts\n");
        return 2;
    }
    // The display port is bound before any program starts, so no text is
    // lost, and is not handed down to them.
    fcntl(link.descriptor(), F_SETFD, FD_CLOEXEC);
    // Held by pointer, so each program object keeps its address while the vector grows.
    std::vector<std::unique_ptr<panel::ConsoleProgram>> programs;
    for (size_t i = 0; i < commands.size(); ++i) {
        auto program = std::make_unique<panel::ConsoleProgram>();
        // One program that fails to start gives up the whole run, before the screen is opened.
        if (!program->start(commands[i], error, takesInput[i])) {
            std::fprintf(stderr, "tumblerix-panel: %s\n", error.c_str());
            return 1;
        }
        programs.push_back(std::move(program));
    }
    // The status is kept until the programs have been stopped, in the order they were started; the
    // lock, given last, is therefore stopped last.
    int status = panel::runScreen(link, programs, title);
    for (auto& program : programs) {
        program->stop();
    }
    return status;
#else
    // In this build the options are still checked and the link opened as usual; the refusal comes
    // only after that.
    std::fprintf(stderr, "tumblerix-panel: built without ncurses; only --keys is available\n");
    return 2;
#endif
}
