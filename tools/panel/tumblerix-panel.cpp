// The control panel for the combination lock: a keypad and a four-character
// display in the terminal. Each key typed goes to the lock as one datagram to
// 127.0.0.1:9000; display texts arrive on 127.0.0.1:9001. Interactive (with
// the consoles of programs it starts shown in a pane), or scripted: send
// keys, print every display text with its time, exit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <ctime>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "panel_console.h"
#include "panel_link.h"
#include "panel_web.h"
#include "printable.h"
#include "private_network.h"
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
using support::kExitFailed;
using support::kExitNoAnswer;
using support::kExitOk;
using support::kExitUsage;
constexpr uint64_t kMaxGapMs = 60000;
constexpr double kMaxWaitSeconds = 3600;
const char kKeypad[] = "0123456789LlRr";

#if defined(TUMBLERIX_PANEL_SCREEN) || defined(TUMBLERIX_PANEL_WEB)
// Moves the calling thread, and every program it starts from now on, into
// a loopback network of its own: their ports are none of the host's. Sockets
// made before, the web view's among them, stay where they are.
bool isolateNetwork(std::string& error) {
    std::string why;
    if (!support::enterPrivateNetwork(&why)) {
        error = "--isolate: " + why;
        return false;
    }
    return true;
}
#endif

#ifdef TUMBLERIX_PANEL_WEB
// The page's address as a browser can open it, and what else to know. A
// page on every address (0.0.0.0) is opened at one of this host's: the first
// beyond loopback, the others named beside it.
struct OpenableUrl {
    std::string url;
    std::string note;
};

OpenableUrl openableUrl(const std::string& url) {
    const std::string any = "http://0.0.0.0:";
    if (url.compare(0, any.size(), any) != 0) {
        return {url, ""};
    }
    std::string portAndPath = url.substr(any.size());
    std::vector<std::string> hosts;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET ||
                (a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) {
                continue;
            }
            char text[INET_ADDRSTRLEN];
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
                hosts.push_back(text);
            }
        }
        freeifaddrs(list);
    }
    std::string loopback = "http://127.0.0.1:" + portAndPath;
    if (hosts.empty()) {
        return {loopback,
                "it listens on every address of this host, which has none beyond loopback "
                "now; from another host, put this host's name or address in place of "
                "127.0.0.1"};
    }
    std::string note = "it listens on every address of this host, also at";
    for (size_t i = 1; i < hosts.size(); ++i) {
        note += " http://" + hosts[i] + ":" + portAndPath + " and at";
    }
    return {"http://" + hosts[0] + ":" + portAndPath, note + " " + loopback};
}
#endif

void usage(FILE* to) {
    std::fprintf(
        to,
        "usage: tumblerix-panel [--run COMMAND | --run-peer COMMAND]... [--title TEXT]\n"
        "                       [--web ADDRESS:PORT [--web-only] [--web-beyond-loopback]]\n"
        "                       [--isolate]\n"
        "       tumblerix-panel --keys KEYS [--wait SECONDS] [--gap MILLISECONDS]\n"
        "       tumblerix-panel --help | --version\n"
        "\n"
        "Interactive: type 0-9 (digit), L (lock), R (reset); ? shows the help, q quits.\n"
        "Each --run COMMAND is started on a terminal of its own, its console shown\n"
        "in a pane, and stopped when the panel quits; the last one is the lock.\n"
        "--run-peer COMMAND starts a program the same way and sends it the\n"
        "command lines typed after ':' on its standard input. Without either the\n"
        "panel starts nothing and shows every display text that arrives.\n"
        "--title TEXT names the session at the top of the panel and of its page\n"
        "(default \"Tumblerix control panel\").\n"
        "--web ADDRESS:PORT also serves the panel as a web page there (for example\n"
        "127.0.0.1:%d; port 0 picks a free one), showing the same session; with\n"
        "--web-only, or without a terminal, the page is the only view and the panel\n"
        "runs until interrupted. It listens on loopback only unless\n"
        "--web-beyond-loopback is given: then every page and key needs the token\n"
        "printed at start, since whoever reaches the page can type codes. Without\n"
        "--web there is no page.\n"
        "--isolate runs the session in a network namespace of its own (as root): the\n"
        "lock's ports are none of this host's, and no other process reaches them,\n"
        "while the web page stays on this host's ADDRESS:PORT (default: the host's\n"
        "network).\n"
        "Scripted (--keys): sends each character of KEYS (0-9, L, R) as one key\n"
        "press, --gap MILLISECONDS apart (default %d, 0 to %llu), prints every\n"
        "display text received as \"SECONDS TEXT\" (time since the first key), and\n"
        "exits --wait SECONDS after the last key (default 2, 0 to %g).\n"
        "pdTumblerix keeps at most eight waiting keys of each kind, so a gap of 0\n"
        "can lose keys there.\n"
        "\n"
        "Exit status: 0 done; 1 the panel could not run (port 9001 taken, a key not\n"
        "sent, a program not started); 2 a bad command line, or no terminal for the\n"
        "interactive panel; 3 (scripted) no display text arrived: no lock answered.\n",
        panel::kDefaultWebPort, static_cast<int>(support::kPanelKeyGap.count()),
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

struct Options {
    std::string keys;
    bool scripted = false;
    double waitSeconds = 2.0;
    uint64_t gapMs = static_cast<uint64_t>(support::kPanelKeyGap.count());
    std::vector<std::string> commands;
    std::vector<bool> takesInput;  // for each command: the ':' lines go to it
    std::string title = "Tumblerix control panel";
    std::string web;  // ADDRESS:PORT of the web view, empty for none
    bool webOnly = false;
    bool webBeyondLoopback = false;
    bool isolate = false;  // the session in a network namespace of its own
};

// The panel's options, read into `o`.
std::vector<support::Option> panelOptions(Options& o) {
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
             if (value.empty()) {
                 error = "--keys needs the keys to send: 0-9, L (lock), R (reset)";
                 return false;
             }
             size_t bad = value.find_first_not_of(kKeypad);
             if (bad != std::string::npos) {
                 error = std::string("--keys: '") + value[bad] +
                         "' is not a key of the keypad: give 0-9, L (lock), R (reset)";
                 return false;
             }
             o.keys = value;
             o.scripted = true;
             return true;
         }},
        {"wait", true,
         [&o](const std::string& value, std::string& error) {
             auto seconds = support::parseSeconds(value, "--wait", kMaxWaitSeconds, error);
             o.waitSeconds = seconds ? *seconds : o.waitSeconds;
             return seconds.has_value();
         }},
        {"gap", true,
         [&o](const std::string& value, std::string& error) {
             auto ms =
                 support::parseWholeNumber(value, "--gap", 0, kMaxGapMs, "milliseconds", error);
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
        {"isolate", false,
         [&o](const std::string&, std::string&) {
             o.isolate = true;
             return true;
         }},
    };
}

// The command line into `o`, each option checked against the others; the
// exit status when the panel should not go on.
std::optional<int> readOptions(int argc, char** argv, Options& o, panel::WebAddress& webAddress) {
    if (auto status =
            support::handleCommandLine("tumblerix-panel", argc, argv, panelOptions(o), usage)) {
        return status;
    }
    // --run belongs to the interactive panel, --keys to the scripted one.
    if (o.scripted && !o.commands.empty()) {
        std::fprintf(stderr,
                     "tumblerix-panel: --run is for the interactive panel only, not with --keys\n");
        return kExitUsage;
    }
    if (o.scripted && o.isolate) {
        std::fprintf(stderr,
                     "tumblerix-panel: --isolate is for a session the panel starts, not with "
                     "--keys\n");
        return kExitUsage;
    }
    if (o.web.empty() && (o.webOnly || o.webBeyondLoopback)) {
        std::fprintf(stderr,
                     "tumblerix-panel: --web-only and --web-beyond-loopback need --web "
                     "ADDRESS:PORT\n");
        return kExitUsage;
    }
    if (o.web.empty()) {
        return std::nullopt;
    }
    if (o.scripted) {
        std::fprintf(stderr,
                     "tumblerix-panel: --web is for the interactive panel only, "
                     "not with --keys\n");
        return kExitUsage;
    }
    std::string error;
    if (!panel::parseWebAddress(o.web, webAddress, error)) {
        std::fprintf(stderr, "tumblerix-panel: %s\n", error.c_str());
        return kExitUsage;
    }
    if (!panel::isLoopbackAddress(webAddress.host) && !o.webBeyondLoopback) {
        std::fprintf(stderr,
                     "tumblerix-panel: --web %s listens beyond loopback, where whoever "
                     "reaches the page can type codes; add --web-beyond-loopback to do so "
                     "(every page then needs the token printed at start)\n",
                     webAddress.host.c_str());
        return kExitUsage;
    }
    return std::nullopt;
}

// The interactive views: the screen in this terminal (with the web page
// beside it when asked for), or the web page alone.
enum class View { Screen, WebOnly };

// The view the options, the terminal and this build allow; nothing, with
// the reason on standard error, when none.
std::optional<View> chooseView(const Options& o) {
    const bool terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    const bool webOnly = !o.web.empty() && (o.webOnly || !terminal);
#ifndef TUMBLERIX_PANEL_WEB
    if (!o.web.empty()) {
        std::fprintf(stderr,
                     "tumblerix-panel: built without the web view (libmicrohttpd); "
                     "--web is not available\n");
        return std::nullopt;
    }
#endif
#ifndef TUMBLERIX_PANEL_SCREEN
    if (!webOnly) {
        std::fprintf(stderr,
                     "tumblerix-panel: built without ncurses; only --keys and --web are "
                     "available\n");
        return std::nullopt;
    }
#endif
    if (!webOnly && !terminal) {
        std::fprintf(stderr,
                     "tumblerix-panel: the interactive panel needs a terminal; "
                     "use --keys in scripts or --web for a web page\n");
        return std::nullopt;
    }
    return webOnly ? View::WebOnly : View::Screen;
}

#if defined(TUMBLERIX_PANEL_SCREEN) || defined(TUMBLERIX_PANEL_WEB)
// Starts the web page when asked for, then the programs, runs `view` until
// the user quits, and stops the programs.
int runInteractive(const Options& o, const panel::WebAddress& webAddress, View view,
                   panel::PanelLink& link) {
    std::string error;
    panel::WebBridge bridge;
    [[maybe_unused]] panel::WebBridge* web = nullptr;
#ifdef TUMBLERIX_PANEL_WEB
    panel::WebServer server(bridge);
    if (!o.web.empty()) {
        std::string token;
        if (o.webBeyondLoopback && (token = panel::newToken(error)).empty()) {
            std::fprintf(stderr, "tumblerix-panel: %s\n", error.c_str());
            return kExitFailed;
        }
        if (!bridge.open(error) || !server.start(webAddress, token, error)) {
            std::fprintf(stderr, "tumblerix-panel: %s\n", error.c_str());
            return kExitFailed;
        }
        OpenableUrl page = openableUrl(server.url());
        bridge.setAddress(page.url);
        web = &bridge;
        // Every address printed ends the line or is followed by a space, so
        // that what a terminal or a mouse takes for the address opens.
        std::string line = "the panel's web page is at " + page.url;
        if (view == View::WebOnly) {
            line += " (Ctrl-C ends the session)";
        }
        if (!page.note.empty()) {
            line += "; " + page.note;
        }
        std::printf("tumblerix-panel: %s\n", line.c_str());
        std::fflush(stdout);
    }
#else
    (void)webAddress;
#endif
    // The web view listens on the host already; the rest of the session
    // goes into a namespace of its own.
    if (o.isolate && (!isolateNetwork(error) || !link.open(error))) {
        std::fprintf(stderr, "tumblerix-panel: %s\n", error.c_str());
        return kExitFailed;
    }
    // The display port is bound before any program starts, so no text is
    // lost, and is not handed down to them.
    fcntl(link.descriptor(), F_SETFD, FD_CLOEXEC);
    panel::Programs programs;
    for (size_t i = 0; i < o.commands.size(); ++i) {
        auto program = std::make_unique<panel::ConsoleProgram>();
        if (!program->start(o.commands[i], error, o.takesInput[i])) {
            std::fprintf(stderr, "tumblerix-panel: %s\n", error.c_str());
            return kExitFailed;
        }
        programs.push_back(std::move(program));
    }
    int status = kExitOk;
#ifdef TUMBLERIX_PANEL_WEB
    if (view == View::WebOnly) {
        status = panel::runWeb(link, programs, o.title, bridge);
    }
#endif
#ifdef TUMBLERIX_PANEL_SCREEN
    if (view == View::Screen) {
        status = panel::runScreen(link, programs, o.title, web);
    }
#endif
    for (auto& program : programs) {
        program->stop();
    }
    return status;
}
#endif

}  // namespace

// Options, then the link to the lock, then the scripted run or the chosen
// interactive view.
int main(int argc, char** argv) {
    Options options;
    panel::WebAddress webAddress;
    if (auto status = readOptions(argc, argv, options, webAddress)) {
        return *status;
    }
    panel::PanelLink link;
    std::string error;
    // An isolated panel takes its display port once in its namespace.
    if (!options.isolate && !link.open(error)) {
        std::fprintf(stderr, "tumblerix-panel: %s\n", error.c_str());
        return kExitFailed;
    }
    if (options.scripted) {
        return runScripted(link, options.keys,
                           std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.waitSeconds)),
                           std::chrono::milliseconds(options.gapMs));
    }
    const std::optional<View> view = chooseView(options);
    if (!view) {
        return kExitUsage;
    }
#if defined(TUMBLERIX_PANEL_SCREEN) || defined(TUMBLERIX_PANEL_WEB)
    return runInteractive(options, webAddress, *view, link);
#else
    return kExitUsage;
#endif
}
