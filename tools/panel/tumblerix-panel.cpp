// The control panel for the combination lock: a keypad and a four-character
// display in the terminal. Each key typed goes to the lock as one datagram to
// 127.0.0.1:9000; display texts arrive on 127.0.0.1:9001. Interactive (with
// the consoles of programs it starts shown in a pane), or scripted: send
// keys, print every display text with its time, exit.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <ctime>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "panel_console.h"
#include "panel_link.h"
#include "panel_web.h"
#include "printable.h"
#include "wire_facts.h"
#include "tool_options.h"
#ifdef TUMBLERIX_PANEL_SCREEN
#include "panel_screen.h"
#endif
#ifdef TUMBLERIX_PANEL_WEB
#include "panel_web_server.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The exit statuses, also listed by --help: 1 the display port is taken, a
// key cannot be sent, ...; 2 a bad command line, or no terminal for the
// interactive panel; 3 scripted, no display text arrived.
using tools::kExitFailed;
using tools::kExitNoAnswer;
using tools::kExitOk;
using tools::kExitUsage;
// Upper bound of --gap, in milliseconds; the --gap handler enforces it and the help text prints
// it, so both change together here.
constexpr uint64_t kMaxGapMs = 60000;
constexpr double kMaxWaitSeconds = 3600;
// The --keys handler refuses any character outside this set. Letters pass in either case and go on
// to sendKey as typed.
const char kKeypad[] = "0123456789LlRr";

// The arguments must follow the order of the placeholders: port, default gap, largest gap, longest
// wait. The casts make the two gap values match %d and %llu.
void usage(FILE* to) {
    std::fprintf(
        to,
        "usage: tumblerix-panel [--run COMMAND | --run-peer COMMAND]... [--title TEXT]\n"
        "                       [--web ADDRESS:PORT [--web-only] [--web-beyond-loopback]]\n"
        "       tumblerix-panel --keys KEYS [--wait SECONDS] [--gap MILLISECONDS]\n"
        "       tumblerix-panel --help | --version\n"
        "\n"
        "Interactive: type 0-9 (digit), L (lock), R (reset); ? shows the help, q quits.\n"
        "Each --run COMMAND is started on a terminal of its own, its console shown\n"
        "in a pane, and stopped when the panel quits; the last one is the lock.\n"
        "--run-peer COMMAND starts a program the same way and sends it the\n"
        "command lines typed after ':' on its standard input.\n"
        "--web ADDRESS:PORT also serves the panel as a web page there (for example\n"
        "127.0.0.1:%d; port 0 picks a free one), showing the same session; with\n"
        "--web-only, or without a terminal, the page is the only view and the panel\n"
        "runs until interrupted. It listens on loopback only unless\n"
        "--web-beyond-loopback is given: then every page and key needs the token\n"
        "printed at start, since whoever reaches the page can type codes.\n"
        "Scripted (--keys): sends each character of KEYS (0-9, L, R) as one key\n"
        "press, GAP ms apart (%d, 0 to %llu), prints every display text received as\n"
        "\"SECONDS TEXT\" (time since the first key), and exits SECONDS (2, 0 to %g)\n"
        "after the last key. pdTumblerix keeps at most eight waiting keys of each\n"
        "kind, so a gap of 0 can lose keys there.\n"
        "\n"
        "Exit status: 0 done; 1 the panel could not run (port 9001 taken, a key not\n"
        "sent, a program not started); 2 a bad command line, or no terminal for the\n"
        "interactive panel; 3 (scripted) no display text arrived: no lock answered.\n",
        panel::kDefaultWebPort, static_cast<int>(wire::kPanelKeyGap.count()),
        static_cast<unsigned long long>(kMaxGapMs), kMaxWaitSeconds);
}

// The steady clock is read, so a change of the system's wall clock cannot bend the printed times.
double elapsedSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each line is flushed at once, so a script reading through a pipe sees a text when it arrives and
// not when the buffer fills.
void printText(double at, const std::string& text) {
    std::printf("%7.3f %s\n", at, support::printable(text).c_str());
    std::fflush(stdout);
}

// Receives and prints display texts until `deadline`, a point on the
// monotonic clock: the wait is measured against it, never summed from
// pauses, so the keys keep their spacing however long each print takes.
int receiveUntil(panel::PanelLink& link, Clock::time_point start, Clock::time_point deadline) {
    // Counts the texts printed by this call only; runScripted adds the counts up. A deadline
    // already reached returns 0 without reading the link, and whatever waits there is left to the
    // next call.
    int count = 0;
    for (;;) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            return count;
        }
        // Splits the time left into whole seconds and the rest: 1.5 s is 1500000000 ns, giving 1
        // and 500000000. ppoll takes this full precision, where poll's whole milliseconds would
        // round the last fraction to 0 and spin.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd display{link.descriptor(), POLLIN, 0};
        // A timeout (0) and an interrupted wait (-1) both fall through to the top of the loop,
        // where the clock alone decides whether to go on.
        if (ppoll(&display, 1, &wait, nullptr) > 0) {
            // One wake-up may stand for several texts, so the link is read until it has no more.
            while (auto text = link.receive(0)) {
                printText(elapsedSince(start), *text);
                ++count;
            }
        }
    }
}

// Key i goes at `gap` times i after the first, then texts are taken for
// `wait` after the last.
int runScripted(panel::PanelLink& link, const std::string& keys, Clock::duration wait,
                std::chrono::milliseconds gap) {
    // Zero point of both the key schedule and the printed times.
    auto start = Clock::now();
    int received = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        // For the first key the deadline is the start itself, so it goes out without a wait. With
        // a gap of 100 ms the fourth key (i = 3) is due 300 ms after the start; a key sent late
        // does not push back the ones after it.
        received += receiveUntil(link, start, start + gap * static_cast<long>(i));
        if (!link.sendKey(keys[i])) {
            std::fprintf(stderr, "tumblerix-panel: cannot send key '%c' to 127.0.0.1:9000\n",
                         keys[i]);
            // The first key that fails ends the run: the remaining keys are not sent, and the
            // final wait is skipped.
            return kExitFailed;
        }
    }
    // Needs at least one key, or size() - 1 would wrap around; the --keys handler ensures it by
    // refusing an empty value. Four keys with a gap of 100 ms and a wait of 2 s end the run 2.3 s
    // after the start.
    received += receiveUntil(link, start, start + gap * static_cast<long>(keys.size() - 1) + wait);
    if (received == 0) {
        std::fprintf(stderr,
                     "tumblerix-panel: no display text arrived: no lock answered on "
                     "127.0.0.1:9000 (is the lock running?)\n");
        return kExitNoAnswer;
    }
    return kExitOk;
}

// The values here are the defaults that stand when an option is not given. The handlers made by
// panelOptions write into this object through a reference, so it has to outlive them.
struct Options {
    std::string keys;
    // Set by --keys alone; main chooses between runScripted and the interactive views by it.
    bool scripted = false;
    double waitSeconds = 2.0;
    uint64_t gapMs = static_cast<uint64_t>(wire::kPanelKeyGap.count());
    std::vector<std::string> commands;
    // Runs parallel to `commands`: entry i belongs to command i, so the two must grow together.
    std::vector<bool> takesInput;  // for each command: the ':' lines go to it
    std::string title = "Tumblerix control panel";
    std::string web;  // ADDRESS:PORT of the web view, empty for none
    bool webOnly = false;
    bool webBeyondLoopback = false;
};

// The panel's options, read into `o`.
std::vector<tools::Option> panelOptions(Options& o) {
    // Makes the handler for --run and --run-peer, which differ in the flag only. Both vectors are
    // extended in the same call, keeping their indexes in step and the commands in command-line
    // order. The flag is captured by value because the outer call has returned by the time the
    // handler runs.
    auto command = [&o](bool takesInput) {
        return [&o, takesInput](const std::string& value, std::string&) {
            o.commands.push_back(value);
            o.takesInput.push_back(takesInput);
            return true;
        };
    };
    return {
        {"keys", true,
         [&o](const std::string& value, std::string& error) {
             // Tested separately because the search below finds no bad character in an empty text
             // and would let it through.
             if (value.empty()) {
                 error = "--keys needs the keys to send: 0-9, L (lock), R (reset)";
                 return false;
             }
             // Finds the first character that is no key: for "12x4" it is index 2, and the message
             // names 'x'.
             size_t bad = value.find_first_not_of(kKeypad);
             if (bad != std::string::npos) {
                 error = std::string("--keys: '") + value[bad] +
                         "' is not a key of the keypad: give 0-9, L (lock), R (reset)";
                 return false;
             }
             // A repeated --keys replaces the earlier one, unlike --run, which adds to the list.
             o.keys = value;
             o.scripted = true;
             return true;
         }},
        {"wait", true,
         [&o](const std::string& value, std::string& error) {
             // A value that cannot be read leaves the previous wait in place, and the false
             // returned reports the failure.
             auto seconds = tools::parseSeconds(value, "--wait", kMaxWaitSeconds, error);
             o.waitSeconds = seconds ? *seconds : o.waitSeconds;
             return seconds.has_value();
         }},
        {"gap", true,
         [&o](const std::string& value, std::string& error) {
             auto ms = tools::parseWholeNumber(value, "--gap", 0, kMaxGapMs, "milliseconds", error);
             o.gapMs = ms ? *ms : o.gapMs;
             return ms.has_value();
         }},
        {"run", true, command(false), "needs a command"},
        {"run-peer", true, command(true), "needs a command"},
        {"title", true,
         [&o](const std::string& value, std::string&) {
             o.title = value;
             return true;
         },
         "needs a text"},
        {"web", true,
         [&o](const std::string& value, std::string&) {
             o.web = value;
             return true;
         },
         "needs ADDRESS:PORT, for example 127.0.0.1:8080"},
        {"web-only", false,
         [&o](const std::string&, std::string&) {
             o.webOnly = true;
             return true;
         }},
        {"web-beyond-loopback", false,
         [&o](const std::string&, std::string&) {
             o.webBeyondLoopback = true;
             return true;
         }},
    };
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // A status returned here ends the program with it; without one, `options` is filled and the
    // run goes on.
    if (auto status =
            tools::handleCommandLine("tumblerix-panel", argc, argv, panelOptions(options), usage)) {
        return *status;
    }
    // --run belongs to the interactive panel, --keys to the scripted one.
    std::string error;
    // The combinations of options are checked before the link is opened, so a bad command line
    // ends with its usage status even when the display port is taken.
    if (options.scripted && !options.commands.empty()) {
        std::fprintf(stderr,
                     "tumblerix-panel: --run is for the interactive panel only, not with --keys\n");
        return kExitUsage;
    }
    if (options.web.empty() && (options.webOnly || options.webBeyondLoopback)) {
        std::fprintf(stderr,
                     "tumblerix-panel: --web-only and --web-beyond-loopback need --web "
                     "ADDRESS:PORT\n");
        return kExitUsage;
    }
    panel::WebAddress webAddress;
    if (!options.web.empty()) {
        if (options.scripted) {
            std::fprintf(stderr,
                         "tumblerix-panel: --web is for the interactive panel only, "
                         "not with --keys\n");
            return kExitUsage;
        }
        if (!panel::parseWebAddress(options.web, webAddress, error)) {
            std::fprintf(stderr, "tumblerix-panel: %s\n", error.c_str());
            return kExitUsage;
        }
        if (!panel::isLoopbackAddress(webAddress.host) && !options.webBeyondLoopback) {
            std::fprintf(stderr,
                         "tumblerix-panel: --web %s listens beyond loopback, where whoever "
                         "reaches the page can type codes; add --web-beyond-loopback to do so "
                         "(every page then needs the token printed at start)\n",
                         webAddress.host.c_str());
            return kExitUsage;
        }
    }
    // These three are read only in the code for the views, so a build with neither view would warn
    // about them without the attribute.
    [[maybe_unused]] const std::vector<std::string>& commands = options.commands;
    [[maybe_unused]] const std::vector<bool>& takesInput = options.takesInput;
    [[maybe_unused]] const std::string& title = options.title;

    panel::PanelLink link;
    if (!link.open(error)) {
        std::fprintf(stderr, "tumblerix-panel: %s\n", error.c_str());
        return kExitFailed;
    }
    if (options.scripted) {
        // The seconds are a double, which does not convert implicitly to the clock's whole ticks,
        // hence the explicit cast; 0.25 becomes 250 ms.
        return runScripted(link, options.keys,
                           std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.waitSeconds)),
                           std::chrono::milliseconds(options.gapMs));
    }

    // Both ends must be a terminal: redirecting just the input or just the output counts as having
    // none.
    bool terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    // From here on this value decides, not options.webOnly: it is also true when --web is given
    // without a terminal, and false whenever --web is absent.
    bool webOnly = !options.web.empty() && (options.webOnly || !terminal);
#ifndef TUMBLERIX_PANEL_WEB
    if (!options.web.empty()) {
        std::fprintf(stderr,
                     "tumblerix-panel: built without the web view (cpp-httplib); "
                     "--web is not available\n");
        return kExitUsage;
    }
#endif
#ifndef TUMBLERIX_PANEL_SCREEN
    if (!webOnly) {
        std::fprintf(stderr,
                     "tumblerix-panel: built without ncurses; only --keys and --web are "
                     "available\n");
        return kExitUsage;
    }
#endif
    if (!webOnly && !terminal) {
        std::fprintf(stderr,
                     "tumblerix-panel: the interactive panel needs a terminal; "
                     "use --keys in scripts or --web for a web page\n");
        return kExitUsage;
    }
#if defined(TUMBLERIX_PANEL_SCREEN) || defined(TUMBLERIX_PANEL_WEB)
    // The display port is bound before any program starts, so no text is
    // lost, and is not handed down to them.
    fcntl(link.descriptor(), F_SETFD, FD_CLOEXEC);
    // Declared before the server because the server's destructor closes the bridge; locals are
    // destroyed in reverse order, so the bridge is still alive then.
    panel::WebBridge bridge;
    // Stays null without --web, which is how runScreen is told whether there are pages to serve.
    panel::WebBridge* web = nullptr;
#ifdef TUMBLERIX_PANEL_WEB
    panel::WebServer server(bridge);
    if (!options.web.empty()) {
        std::string token;
        // A token is made only for --web-beyond-loopback, and an empty one then means failure.
        // Otherwise it stays empty, and the server checks the Host header of page, stream and key
        // requests instead.
        if (options.webBeyondLoopback && (token = panel::newToken(error)).empty()) {
            std::fprintf(stderr, "tumblerix-panel: %s\n", error.c_str());
            return kExitFailed;
        }
        // The bridge's pipe must exist before the server starts, since its threads may queue a
        // request and wake the loop at once.
        if (!bridge.open(error) || !server.start(webAddress, token, error)) {
            std::fprintf(stderr, "tumblerix-panel: %s\n", error.c_str());
            return kExitFailed;
        }
        // Taken after the start because port 0 gets its real number only when the server binds.
        bridge.setAddress(server.url());
        web = &bridge;
        std::printf("tumblerix-panel: the panel's web page is at %s%s\n", server.url().c_str(),
                    webOnly ? " (Ctrl-C ends the session)" : "");
        std::fflush(stdout);
    }
#endif
    panel::Programs programs;
    for (size_t i = 0; i < commands.size(); ++i) {
        auto program = std::make_unique<panel::ConsoleProgram>();
        // Programs start in command-line order, each with its own input flag. The first failure
        // ends the panel before any view opens.
        if (!program->start(commands[i], error, takesInput[i])) {
            std::fprintf(stderr, "tumblerix-panel: %s\n", error.c_str());
            return kExitFailed;
        }
        programs.push_back(std::move(program));
    }
    int status = kExitOk;
#ifdef TUMBLERIX_PANEL_WEB
    // Exactly one of the two loops runs, and the checks above have already returned if the one
    // chosen is not built in.
    if (webOnly) {
        status = panel::runWeb(link, programs, title, bridge);
    }
#endif
#ifdef TUMBLERIX_PANEL_SCREEN
    if (!webOnly) {
        status = panel::runScreen(link, programs, title, web);
    }
#endif
    // Reached once the view's loop has returned, so nothing is still reading the programs'
    // consoles when they are stopped.
    for (auto& program : programs) {
        program->stop();
    }
    return status;
#else
    return kExitUsage;
#endif
}
