// Flood test of the real pdTumblerix: starts the program, plays its PF
// manager, monitoring endpoint and control panel on loopback, sends it a
// million or more hostile datagrams on the ELI port and a hundred thousand
// random key datagrams on the panel port, and then checks that it still
// runs, that its resident memory stayed within the budget of its reassembly
// (the peer's largest message still getting through with every slot
// filled), that it still answers a status request and, once its key queue
// has drained, a key. Last, a fresh copy of the lock whose console nobody
// reads takes a flood of malformed datagrams and must still answer a status
// request and a key, then a flood of reset keys at full rate (each rings the
// bell) and a flood of refusals of every kind mixed, after each of which it
// must answer both again. Prints the figures; exit status 0 when every check
// held.
//
// Every phase sends through one session (flood_session.h), which paces the
// flood by the lock's receive queue and takes the probe that says that
// everything sent has been handled; datagrams the kernel still drops are
// counted from /proc/net/udp.
//
// Then a fresh lock alone on one CPU under a flood of valid status requests
// (one_cpu_flood.h; --one-cpu-only runs just that).
//
// Runs in a network namespace of its own (cmake/isolated), as it binds the
// system's fixed ports.
#include <signal.h>

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "eli_rounds.h"
#include "every_slot_full.h"
#include "final_checks.h"
#include "flood_session.h"
#include "key_flood.h"
#include "one_cpu_flood.h"
#include "tool_options.h"
#include "unread_console.h"

namespace {

void usage(FILE* to) {
    const flood::Options d;  // the defaults
    std::fprintf(to,
                 "usage: tumblerix-flood --program PATH [--datagrams N] [--keys N] [--seed N]\n"
                 "                       [--max-seconds N] [--slack-mib N]\n"
                 "                       [--one-cpu-seconds N] [--cpu N] [--one-cpu-only]\n"
                 "       tumblerix-flood --help | --version\n"
                 "Starts PATH (a pdTumblerix), floods its ELI and key ports, then checks that it\n"
                 "still runs, answers and kept within its memory bound. Binds the lock's fixed\n"
                 "ports: run it inside cmake/isolated.\n"
                 "  --program PATH         the pdTumblerix to start and flood (needed)\n"
                 "  --datagrams N          hostile datagrams sent to the ELI port, in two\n"
                 "                         rounds of the same traffic (default %llu)\n"
                 "  --keys N               random key datagrams sent to the key port\n"
                 "                         (default %llu)\n"
                 "  --seed N               seed of the random traffic; the same seed sends the\n"
                 "                         same datagrams (default %llu)\n"
                 "  --max-seconds N        the run fails if it takes longer (default %d)\n"
                 "  --slack-mib N          MiB of resident memory allowed beyond the lock's\n"
                 "                         reassembly budget (for the allocator, thread\n"
                 "                         stacks, a sanitizer's quarantine), and the most the\n"
                 "                         second round may add (default %.0f)\n"
                 "  --one-cpu-seconds N    seconds of the last phase: a fresh lock alone on one\n"
                 "                         CPU under a flood of status requests; 0 skips it\n"
                 "                         (default %d)\n"
                 "  --cpu N                the CPU of that phase (default: the last CPU this\n"
                 "                         tool may use)\n"
                 "  --one-cpu-only         run only that phase\n"
                 "  --help, --version      this text; the version\n"
                 "Exit status: 0 every check held; 1 a check failed, or the lock could not be\n"
                 "started; 2 a bad command line.\n",
                 static_cast<unsigned long long>(d.datagrams),
                 static_cast<unsigned long long>(d.keys), static_cast<unsigned long long>(d.seed),
                 d.maxSeconds, d.slackMiB, d.oneCpuSeconds);
}

// The phases in their order; each prints its heading and figures. A failed
// phase ends the run, but for the growth of the second ELI round, after
// which the slots are still filled. Exit status: 0 every check held, 1 not.
int floodRun(const flood::Options& o) {
    std::printf("flood of %s, seed %llu\n", o.program.c_str(),
                static_cast<unsigned long long>(o.seed));
    flood::Session s(o);
    if (!s.setUp()) {
        return support::kExitFailed;
    }
    const double rssBefore = s.residentMiB();
    std::printf("up: RSS %.1f MiB\n", rssBefore);
    if (flood::eliRounds(s)) {
        std::printf("every slot full:\n");
        if (flood::everySlotFull(s)) {
            std::printf("keys:\n");
        }
        if (!s.failed() && flood::keyFlood(s)) {
            std::printf("after:\n");
            flood::finalChecks(s, rssBefore);
        }
        if (!s.failed()) {
            std::printf("malformed flood, console unread:\n");
            flood::malformedFloodUnread(s);
        }
        if (!s.failed()) {
            std::printf("bell flood and mixed refusals, console unread:\n");
            flood::bellAndRefusalFloodsUnread(s);
        }
    }
    s.printTotals();
    if (s.failed()) {
        std::printf("the lock's last console output:\n%s\n", s.console().tail.c_str());
        return support::kExitFailed;
    }
    std::printf("result: every check held\n");
    return support::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    flood::Options o;
    // A whole-number option read into `out`.
    auto number = [](const char* option, uint64_t min, uint64_t max, const char* unit, auto& out) {
        return [=, &out](const std::string& value, std::string& error) {
            auto n = support::parseWholeNumber(value, option, min, max, unit, error);
            if (n) {
                out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
            }
            return n.has_value();
        };
    };
    const std::vector<support::Option> options = {
        {"program", true,
         [&](const std::string& value, std::string&) {
             o.program = value;
             return true;
         },
         "needs the path of the pdTumblerix to flood"},
        {"datagrams", true, number("--datagrams", 1, 100000000, "datagrams", o.datagrams)},
        {"keys", true, number("--keys", 0, 100000000, "keys", o.keys)},
        {"seed", true, number("--seed", 0, UINT64_MAX, "", o.seed)},
        {"max-seconds", true, number("--max-seconds", 1, 86400, "seconds", o.maxSeconds)},
        {"slack-mib", true, number("--slack-mib", 0, 65536, "MiB", o.slackMiB)},
        {"one-cpu-seconds", true, number("--one-cpu-seconds", 0, 3600, "seconds", o.oneCpuSeconds)},
        {"cpu", true, number("--cpu", 0, 4095, "", o.oneCpu)},
        {"one-cpu-only", false,
         [&](const std::string&, std::string&) {
             o.oneCpuOnly = true;
             return true;
         }},
    };
    if (auto status = support::handleCommandLine("tumblerix-flood", argc, argv, options, usage)) {
        return *status;
    }
    if (o.program.empty()) {
        std::fprintf(stderr,
                     "tumblerix-flood: --program needs the path of the pdTumblerix to flood\n");
        return support::kExitUsage;
    }
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int result = o.oneCpuOnly ? support::kExitOk : floodRun(o);
    if (o.oneCpuSeconds > 0) {
        result |= flood::oneCpuFlood(o.program, o.oneCpuSeconds, o.oneCpu);
    }
    return result;
}
