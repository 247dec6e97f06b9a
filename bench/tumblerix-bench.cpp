// The benchmark run behind `make bench`: measures the finished programs and
// the runtime's hot paths against their physical floors, several rounds,
// figure and baseline side by side in every round, and prints one table of
// medians. It binds the system's fixed ports: run it inside a network
// namespace of its own (cmake/isolated).
//
//   tumblerix-bench [--rounds N] [--keys N] [--starts N] [--spread]
//
// Every program and thread runs on one CPU (the idlest when the run starts),
// as on the lock's single-core target: on a virtual machine, waking a thread
// on another CPU costs tens of microseconds and varies with where the
// scheduler happens to put it, which would drown what is measured here.
// --spread lets them run anywhere instead. What plays an off-board peer (the
// client of the peer's full rate, the flood sent from elsewhere) runs on a
// second CPU, the idlest but one. Where root can, the lock's floods and the
// peer's full rate run with the kernel's real-time throttling off, as on the
// target (support::RtThrottlingOff restores it on every path).
//
// Cross-process figures are measured here, through the programs' real
// sockets, each program in a network namespace of its own so that locks and
// echoes are timed key by key side by side. In-process figures come from
// tumblerix-bench-inproc, run once per round, which writes one "name value"
// line per measured side; its own report goes to tumblerix-bench-inproc.log.
//
// The driver is a script of rounds over small units: key timing
// (key_timing), the lock under ELI load (eli_load, over the toolkit's status
// flood), CPU placement (cpu_placement), the in-process run (inproc_run),
// and the table's rows, each naming the measurements its value and its
// baseline come from (bench_figures).
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_data.h"
#include "bench_figures.h"
#include "bench_table.h"
#include "child_process.h"
#include "cpu_placement.h"
#include "eli_load.h"
#include "hostile_memory.h"
#include "inproc_run.h"
#include "key_timing.h"
#include "private_network.h"
#include "rt_throttling.h"
#include "tool_options.h"

namespace {

using bench::Measurements;
using bench::Station;

struct Options {
    int rounds = 5;  // odd, so one round holds the median ratio
    int keys = 10000;
    int starts = 10;
    bool spread = false;  // let the programs run on any CPU
};

// Where the programs are, fixed when the benchmarks are built; empty for a
// program that is not part of the build yet.
const std::string kInproc = TUMBLERIX_BENCH_INPROC;
const std::string kEcho = TUMBLERIX_BENCH_ECHO;
const std::string kTumblerix = TUMBLERIX_BENCH_TUMBLERIX;
const std::string kPdTumblerix = TUMBLERIX_BENCH_PDTUMBLERIX;

constexpr char kInprocLog[] = "tumblerix-bench-inproc.log";
// What bench/performance-report makes docs/performance.md of: the table as
// printed, and the raw samples behind it.
constexpr char kTableFile[] = "tumblerix-bench-table.md";
constexpr char kDataFile[] = "tumblerix-bench-data.jsonl";

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: tumblerix-bench [--rounds N] [--keys N] [--starts N] [--spread]\n"
                 "Runs every benchmark in rounds and prints the table of medians.\n"
                 "  --rounds N   rounds (default 5)\n"
                 "  --keys N     timed keys per program and round, whole entries of 5 "
                 "(default 10000)\n"
                 "  --starts N   start-ups of pdTumblerix per round (default 10)\n"
                 "  --spread     let the programs run on any CPU\n");
}

// The command line into `o`; the exit status when the run should not go on.
std::optional<int> readOptions(int argc, char** argv, Options& o) {
    auto count = [](int& into, const char* what) {
        return [&into, what](const std::string& value, std::string& error) {
            auto n = support::parseWholeNumber(value, what, 1, 1000000000, "", error);
            into = n ? static_cast<int>(*n) : into;
            return n.has_value();
        };
    };
    const std::vector<support::Option> options = {
        {"rounds", true, count(o.rounds, "--rounds")},
        {"keys", true, count(o.keys, "--keys")},
        {"starts", true, count(o.starts, "--starts")},
        {"spread", false,
         [&o](const std::string&, std::string&) {
             o.spread = true;
             return true;
         }},
    };
    if (auto status = support::handleCommandLine("tumblerix-bench", argc, argv, options, usage)) {
        return status;
    }
    o.keys -= o.keys % 5;  // whole entries, so every run starts from a clear one
    if (o.keys <= 0) {
        std::fprintf(stderr, "tumblerix-bench: --keys needs at least one whole entry of 5 keys\n");
        return support::kExitUsage;
    }
    return std::nullopt;
}

// Milliseconds from the start of pdTumblerix until it reports that it
// listens for the panel; -1 when it does not.
double startUpMs(const std::string& path) {
    support::ChildProcess program;  // on a terminal, line-buffered as a user's
    int64_t started = bench::nowNs();
    if (!program.start(path) ||
        !program.waitFor("Listening for the control panel...", std::chrono::seconds(10))) {
        return -1;
    }
    return static_cast<double>(bench::nowNs() - started) / 1e6;
}

// The in-process benchmarks, in a network namespace free of any program's
// ports.
void inprocRound(Measurements& m) {
    support::enterPrivateNetwork();
    for (const auto& [name, value] : bench::runInproc(kInproc, kInprocLog)) {
        m[name] = value;
    }
}

// Every program's keys side by side: the echoes, Tumblerix and (when built)
// pdTumblerix. Nothing is noted unless both echoes without a second thread
// answered every key: every key figure stands on them.
void keysRound(const Options& o, int round, Measurements& m) {
    Station resolving(kEcho, "--resolve", false);
    Station plain(kEcho, "", false);
    Station handoff(kEcho, "--handoff", false);
    Station standalone(kTumblerix, "", true);
    Station pd(kPdTumblerix, "", true);
    std::vector<Station*> stations = {&resolving, &plain, &handoff, &standalone};
    if (!kPdTumblerix.empty()) {
        stations.push_back(&pd);
    }
    bench::runStations(stations, o.keys);
    for (const Station* s : stations) {
        std::fprintf(stderr, "  %-60s p50 %7.1f us  p99 %7.1f us\n",
                     (s->path.substr(s->path.rfind('/') + 1) + " " + s->argument).c_str(), s->p50(),
                     s->p99());
    }
    if (resolving.ok() && plain.ok()) {
        for (const Station* s : stations) {
            if (s->ok()) {
                m[s->label() + " p50"] = s->p50();
                m[s->label() + " p99"] = s->p99();
            }
        }
        if (!kPdTumblerix.empty() && pd.ok()) {
            m["pdTumblerix resident MiB at start"] = static_cast<double>(pd.rssStartKiB) / 1024.0;
            m["pdTumblerix resident MiB after the keys"] =
                static_cast<double>(pd.rssEndKiB) / 1024.0;
            m["pdTumblerix resident KiB grown over the keys"] =
                static_cast<double>(pd.rssEndKiB - pd.rssStartKiB);
        }
    }
    for (const Station* s : stations) {
        bench::addKeySamples(s->label(), round, s->samples);
    }
}

// The peer at full rate against its echo, then the flooded keys, with the
// kernel's real-time throttling off where root can, as on the target:
// nothing rescues a thread that a real-time one starves.
void eliLoadRound(const Options& o, int round, const bench::Placement& p, Measurements& m) {
    support::RtThrottlingOff throttlingOff(600);
    if (round == 1) {
        std::fprintf(stderr, "  real-time throttling for the floods and the full rate: %s\n",
                     throttlingOff.active() ? "off" : "as it was (cannot be switched)");
    }
    const double echo = bench::peerRate(kEcho, "--eli", p.peer);
    const double lock = bench::peerRate(kPdTumblerix, "", p.peer);
    if (echo > 0 && lock >= 0) {
        m["pdTumblerix answers/s"] = lock;
        m["tumblerix-bench-echo --eli answers/s"] = echo;
    }
    const bench::FloodedKeys f = bench::floodedKeys(kPdTumblerix, round, o.keys, p);
    if (f.idleP99 <= 0) {
        return;
    }
    m["idle p99"] = f.idleP99;
    auto note = [&m](const bench::FloodedKeys::Flooded& flooded, const std::string& from) {
        if (flooded.p99 >= 0) {
            m[from + " p99"] = flooded.p99;
            m[from + " worst"] = flooded.worst;
        }
        if (flooded.lost >= 0) {
            m[from + " lost"] = flooded.lost;
        }
    };
    note(f.sameCpu, "flooded from its CPU");
    note(f.otherCpu, "flooded from another CPU");
}

// The median of `starts` start-ups of pdTumblerix.
void startUpRound(const Options& o, Measurements& m) {
    support::enterPrivateNetwork();
    std::vector<double> starts;
    for (int s = 0; s < o.starts; ++s) {
        double ms = startUpMs(kPdTumblerix);
        if (ms >= 0) {
            starts.push_back(ms);
        }
    }
    if (!starts.empty()) {
        m["start-up ms"] = bench::median(starts);
    }
}

// What hostile datagrams make pdTumblerix's reassembly hold.
void hostileMemoryRound(int round, Measurements& m) {
    support::enterPrivateNetwork();
    bench::MemoryTrace trace;
    const double grown = bench::hostileReassemblyMemoryMiB(kPdTumblerix, &trace);
    bench::addMemoryTrace(round, trace, bench::reassemblyBoundMiB());
    if (grown >= 0) {
        m["hostile MiB grown"] = grown;
        m["reassembly bound MiB"] = bench::reassemblyBoundMiB();
    }
}

// One round: the in-process benchmarks, every program's keys, the lock
// under ELI load, its start-ups and its memory under hostile datagrams.
Measurements runRound(const Options& o, int round, const bench::Placement& p) {
    Measurements m;
    if (!kInproc.empty()) {
        inprocRound(m);
    }
    keysRound(o, round, m);
    if (!kPdTumblerix.empty()) {
        eliLoadRound(o, round, p, m);
        startUpRound(o, m);
        hostileMemoryRound(round, m);
    }
    return m;
}

std::string today() {
    char text[32];
    time_t now = time(nullptr);
    strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", gmtime(&now));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (auto status = readOptions(argc, argv, o)) {
        return *status;
    }
    const bench::Placement placement = o.spread ? bench::Placement{} : bench::pinToIdlestCpus();
    std::vector<bench::Row> rows = bench::benchRows(o.keys + bench::kWarmUpKeys);
    std::remove(kInprocLog);
    for (int round = 1; round <= o.rounds; ++round) {
        std::fprintf(stderr, "round %d of %d\n", round, o.rounds);
        bench::addRound(rows, runRound(o, round, placement));
    }
    const std::string where = bench::describe(placement);
    std::printf("\n%d rounds, %d keys per program and round, %ld cores (%s), %s\n\n", o.rounds,
                o.keys, sysconf(_SC_NPROCESSORS_ONLN), where.c_str(), today().c_str());
    bench::printTable(stdout, bench::figures(rows));
    if (FILE* table = std::fopen(kTableFile, "w")) {
        std::fprintf(table, "%d rounds, %d keys per program and round, %s\n\n", o.rounds, o.keys,
                     where.c_str());
        bench::printTable(table, bench::figures(rows));
        std::fclose(table);
    }
    bench::writeData(kDataFile);
    return 0;
}
