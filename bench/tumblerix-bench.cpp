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
// --spread lets them run anywhere instead.
//
// Cross-process figures are measured here, through the programs' real
// sockets, each program in a network namespace of its own so that locks and
// echoes are timed key by key side by side. In-process figures come from
// tumblerix-bench-inproc, run once per round, which writes one "name value"
// line per measured side; its own report goes to tumblerix-bench-inproc.log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_program.h"
#include "bench_table.h"
#include "hostile_memory.h"
#include "net_namespace.h"
#include "panel_probe.h"

namespace {

using bench::Figure;
using bench::Goal;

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
constexpr int kWarmUpKeys = 500;  // a multiple of 5: the entry is clear afterwards
constexpr int kReadyTimeoutMs = 10000;

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--spread") {
            o->spread = true;
            continue;
        }
        int* target = a == "--rounds"   ? &o->rounds
                      : a == "--keys"   ? &o->keys
                      : a == "--starts" ? &o->starts
                                        : nullptr;
        if (target == nullptr || i + 1 >= argc || (*target = std::atoi(argv[++i])) <= 0) {
            return false;
        }
    }
    o->keys -= o->keys % 5;  // whole entries, so every run starts from a clear one
    return o->keys > 0;
}

// One measured program (a lock or an echo) and the panel that times it.
struct Station {
    std::string path;
    std::string argument;
    bool lock = false;  // a lock answers with the entry, an echo with any 4 bytes
    bench::Program program;
    bench::PanelProbe panel;
    std::vector<double> samples;  // µs, one per timed key
    int lost = 0;
    int wrong = 0;
    long rssStartKiB = -1;
    long rssEndKiB = -1;
    bool ready = false;

    Station(std::string p, std::string a, bool l)
        : path(std::move(p)), argument(std::move(a)), lock(l) {}
    bool ok() const { return ready && lost == 0 && wrong == 0; }
    double p50() const { return bench::percentile(samples, 0.50); }
    double p99() const { return bench::percentile(samples, 0.99); }
};

bool start(Station& s) {
    s.ready = s.panel.open() && s.program.start(s.path, s.argument, false) &&
              s.panel.waitReady(kReadyTimeoutMs);
    if (!s.ready) {
        std::fprintf(stderr, "tumblerix-bench: %s %s does not answer keys\n", s.path.c_str(),
                     s.argument.c_str());
    }
    s.rssStartKiB = s.program.residentKiB();
    return s.ready;
}

// Sends `keys` keys to each station, one station after the other for every
// key (starting with a different station each time), so that all of them
// meet the same machine load; records them when `record` is set.
void timeKeys(const std::vector<Station*>& stations, int keys, bool record) {
    for (int n = 1; n <= keys; ++n) {
        for (size_t i = 0; i < stations.size(); ++i) {
            Station& s = *stations[(i + static_cast<size_t>(n)) % stations.size()];
            bool wrong = false;
            double us = s.panel.keyToDisplayUs(n, s.lock, &wrong);
            if (!record) {
                continue;
            }
            if (us < 0) {
                ++s.lost;
                continue;
            }
            s.samples.push_back(us);
            s.wrong += wrong ? 1 : 0;
        }
    }
}

void measure(const std::vector<Station*>& stations, int keys) {
    std::vector<Station*> ready;
    for (Station* s : stations) {
        if (s->ready) {
            ready.push_back(s);
        }
    }
    timeKeys(ready, kWarmUpKeys, false);
    timeKeys(ready, keys, true);
    for (Station* s : ready) {
        s->rssEndKiB = s->program.residentKiB();
        if (!s->ok()) {
            std::fprintf(stderr, "tumblerix-bench: %s %s: %d keys lost, %d wrong texts\n",
                         s->path.c_str(), s->argument.c_str(), s->lost, s->wrong);
        }
    }
}

// Every station in a network namespace of its own, measured side by side;
// one after the other where namespaces cannot be made.
void runStations(const std::vector<Station*>& stations, int keys) {
    bool sideBySide = true;
    for (Station* s : stations) {
        sideBySide = sideBySide && bench::enterFreshNetworkNamespace();
        if (!sideBySide) {
            break;
        }
        start(*s);
    }
    if (sideBySide) {
        measure(stations, keys);
    } else {
        std::fprintf(stderr, "tumblerix-bench: no network namespaces; one program at a time\n");
        for (Station* s : stations) {
            s->program.stop();
            if (start(*s)) {
                measure({s}, keys);
            }
            s->program.stop();
        }
    }
    for (Station* s : stations) {
        s->program.stop();
    }
}

// Milliseconds from the start of pdTumblerix until it reports that it
// listens for the panel; -1 when it does not.
double startUpMs(const std::string& path) {
    bench::Program program;
    int64_t started = bench::nowNs();
    if (!program.start(path, "", true) ||
        !program.waitFor("Listening for the control panel...", std::chrono::seconds(10))) {
        return -1;
    }
    return static_cast<double>(bench::nowNs() - started) / 1e6;
}

// One run of the in-process benchmarks: name to value (nanoseconds per
// operation, or the counted figure). Their own report goes to `logPath`.
std::map<std::string, double> runInproc(const std::string& logPath) {
    std::map<std::string, double> results;
    char resultsPath[] = "/tmp/tumblerix-bench-XXXXXX";
    int fd = mkstemp(resultsPath);
    if (fd < 0) {
        return results;
    }
    close(fd);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TUMBLERIX_BENCH_RESULTS", resultsPath, 1);
        if (std::freopen(logPath.c_str(), "a", stdout) == nullptr) {
            _exit(127);
        }
        dup2(STDOUT_FILENO, STDERR_FILENO);
        execl(kInproc.c_str(), kInproc.c_str(), "--benchmark_min_time=0.3", nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "tumblerix-bench: in-process benchmarks failed, see %s\n",
                     logPath.c_str());
    }
    std::ifstream in(resultsPath);
    std::string name;
    double value = 0;
    while (in >> name >> value) {
        results[name] = value;
    }
    unlink(resultsPath);
    return results;
}

// A hostile local sender: a child process that sends valid status requests
// from PD 0 to 127.0.0.1:60000 of the current network namespace as fast as
// it can until stopped, on the CPU it inherits (the lock's, unless
// --spread). Each request is answered, so every one the lock takes costs it
// a whole receive, dispatch and send.
class EliFlood {
  public:
    EliFlood() = default;
    ~EliFlood() { stop(); }
    EliFlood(const EliFlood&) = delete;
    EliFlood& operator=(const EliFlood&) = delete;

    bool start() {
        pid_ = fork();
        if (pid_ == 0) {
            send();
        }
        return pid_ > 0;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    [[noreturn]] static void send() {
        // The fragment header (platform 0, one whole message, channel 1,
        // counter 0), then the ELI header of a status request from PD 0:
        // mark, version 2, platform domain, logical platform 0, ID 2, no
        // payload, sequence number 0; every field little-endian.
        static unsigned char request[] = {0x30, 1, 0, 0, 0x0A, 0xEC, 2, 2, 0, 0, 0, 0,
                                          2,    0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0};
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(60000);
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        iovec iov{request, sizeof request};
        mmsghdr batch[64]{};
        for (mmsghdr& m : batch) {
            m.msg_hdr.msg_iov = &iov;
            m.msg_hdr.msg_iovlen = 1;
        }
        for (;;) {
            sendmmsg(fd, batch, 64, 0);
        }
    }

    pid_t pid_ = -1;
};

// pdTumblerix's keys while its ELI port is flooded, and the same lock's
// keys just before without the flood: p99 of each, µs; -1 when keys got
// lost.
std::pair<double, double> floodedKeysP99(int keys) {
    bench::enterFreshNetworkNamespace();
    Station lock(kPdTumblerix, "", true);
    if (!start(lock)) {
        return {-1, -1};
    }
    measure({&lock}, keys);
    const double idle = lock.ok() ? lock.p99() : -1;
    lock.samples.clear();
    EliFlood flood;
    flood.start();
    measure({&lock}, keys);
    flood.stop();
    const double flooded = lock.ok() ? lock.p99() : -1;
    std::fprintf(stderr, "  %-60s p99 %7.1f us  flooded p99 %7.1f us\n",
                 "pdTumblerix idle, flooded", idle, flooded);
    lock.program.stop();
    return {flooded, idle};
}

Figure ratioFigure(const std::string& name, const std::string& baseline, double goal) {
    Figure f;
    f.name = name;
    f.unit = "us";
    f.kind = goal > 0 ? Goal::Ratio : Goal::Report;
    f.goal = goal;
    f.baselineName = baseline;
    f.note = "not measured yet";
    return f;
}

// Busy and total jiffies of every CPU, from /proc/stat.
std::vector<std::pair<long long, long long>> cpuTimes() {
    std::vector<std::pair<long long, long long>> times;
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ') {
            continue;
        }
        std::istringstream fields(line.substr(line.find(' ')));
        long long value = 0, total = 0, idle = 0;
        for (int n = 0; fields >> value; ++n) {
            total += value;
            idle += (n == 3 || n == 4) ? value : 0;  // idle and iowait
        }
        times.emplace_back(total - idle, total);
    }
    return times;
}

// Pins this process, and so every program it starts, to the CPU that was
// idlest over a short look; that CPU, or -1.
int pinToIdlestCpu() {
    std::vector<std::pair<long long, long long>> before = cpuTimes();
    usleep(300000);
    std::vector<std::pair<long long, long long>> after = cpuTimes();
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return -1;
    }
    int best = -1;
    double bestBusy = 2;
    for (size_t c = 0; c < before.size() && c < after.size(); ++c) {
        long long total = after[c].second - before[c].second;
        double busy = total > 0 ? static_cast<double>(after[c].first - before[c].first) /
                                      static_cast<double>(total)
                                : 1;
        if (CPU_ISSET(c, &allowed) && busy < bestBusy) {
            best = static_cast<int>(c);
            bestBusy = busy;
        }
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(best, &one);
    return best >= 0 && sched_setaffinity(0, sizeof one, &one) == 0 ? best : -1;
}

std::string today() {
    char text[32];
    time_t now = time(nullptr);
    strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", gmtime(&now));
    return text;
}

// Every row of the table, filled round by round.
struct Figures {
    // Key-to-display latency, µs.
    Figure tP50 = ratioFigure("`Tumblerix` key-to-display p50", "echo resolving localhost", 1.15);
    Figure tP99 = ratioFigure("`Tumblerix` key-to-display p99", "echo resolving localhost", 1.15);
    Figure tP50Plain = ratioFigure("`Tumblerix` key-to-display p50", "echo not resolving", 0);
    Figure pP50 = ratioFigure("`pdTumblerix` key-to-display p50", "echo resolving localhost", 1.3);
    Figure pP99 = ratioFigure("`pdTumblerix` key-to-display p99", "echo resolving localhost", 1.3);
    Figure pP50Plain = ratioFigure("`pdTumblerix` key-to-display p50", "echo not resolving", 0);
    Figure pP50Handoff = ratioFigure("`pdTumblerix` key-to-display p50",
                                     "echo resolving, answering from a second thread", 0);
    Figure pP99Handoff = ratioFigure("`pdTumblerix` key-to-display p99",
                                     "echo resolving, answering from a second thread", 0);
    Figure echoCost = ratioFigure("echo resolving localhost, p50", "echo not resolving", 0);
    Figure handoffCost =
        ratioFigure("echo answering from a second thread, p50", "echo resolving localhost", 0);
    Figure pFloodP99 =
        ratioFigure("`pdTumblerix` key-to-display p99, port 60000 flooded with status requests",
                    "the same lock without the flood, p99", 2.0);

    // In-process figures, µs per operation, by the names of their two sides.
    struct Inproc {
        Figure figure;
        std::string name, baselineName;
    };
    std::vector<Inproc> inproc = {
        {ratioFigure(
             "327515-byte ELI message: send path (fragment, send on VC 1), receive, reassemble",
             "the same datagrams sent and received raw", 1.2),
         "eli_message", "eli_message_raw"},
        {ratioFigure(
             "327515-byte ELI message: send path (fragment, send on VC 1), receive, reassemble",
             "the same, raw, with one copy of the message on each side", 0),
         "eli_message", "eli_message_raw_copies"},
        {ratioFigure("`reassemble` of the five fragments of 327515 bytes",
                     "`memcpy` of the same bytes into one buffer", 1.5),
         "reassemble_five", "memcpy_five"},
        {ratioFigure("message queue ping-pong of one `ILI_Message`, per round trip",
                     "two bare POSIX semaphores", 1.5),
         "queue_pingpong", "semaphore_pingpong"},
        {ratioFigure("message queue ping-pong of one `ILI_Message`, per round trip",
                     "bare semaphores taken in the queue's order (count posted under access)", 0),
         "queue_pingpong", "semaphore_pingpong_queue_order"},
        {ratioFigure("container-level log line to monitoring (console copy to /dev/null)",
                     "`snprintf` of the line and one `sendto`", 1.3),
         "log_line", "log_line_floor"},
        {ratioFigure("container-level log line to monitoring (console copy to /dev/null)",
                     "`snprintf`, one `sendto` and one console `write`", 0),
         "log_line", "log_line_floor_console"},
    };
    Figure allocQueue = limitFigure("heap allocations per queue send and receive", "", 0);
    Figure allocMessage = limitFigure("heap allocations per reassembled BEGIN-END message", "", 1);

    Figure startUp = limitFigure(
        "`pdTumblerix` start-up, exec to \"Listening for the control panel...\" (with its 0.2 ms "
        "pause)",
        "ms", 20);
    Figure rssStart = limitFigure("`pdTumblerix` resident memory after start-up", "MiB", 8);
    Figure rssEnd;
    Figure rssGrowth =
        limitFigure("`pdTumblerix` resident memory growth over those keys", "KiB", 0);
    // The worst that hostile datagrams can make reassembly hold, against what
    // it may hold by design.
    Figure hostileMemory = hostileMemoryFigure();

    explicit Figures(const Options& o)
        : rssEnd(limitFigure("`pdTumblerix` resident memory after " +
                                 std::to_string(o.keys + kWarmUpKeys) + " more keys",
                             "MiB", 8)) {}

    static Figure limitFigure(const std::string& name, const std::string& unit, double goal) {
        Figure f;
        f.name = name;
        f.unit = unit;
        f.kind = Goal::AtMost;
        f.goal = goal;
        f.note = "not measured yet";
        return f;
    }

    static Figure hostileMemoryFigure() {
        Figure f;
        f.name =
            "`pdTumblerix` resident memory growth, every reassembly slot sent all 327515 bytes "
            "of a message that never ends";
        f.unit = "MiB";
        f.kind = Goal::Ratio;
        f.goal = 1.0;
        f.baselineName = "reassembly budget and the one message handed on";
        f.note = "not measured yet";
        return f;
    }

    static void add(Figure& f, double value, double baseline) {
        f.values.push_back(value);
        f.baseline.push_back(baseline);
    }

    void addInproc(std::map<std::string, double>& r) {
        for (Inproc& i : inproc) {
            if (r.count(i.name) != 0 && r.count(i.baselineName) != 0) {
                add(i.figure, r[i.name] / 1000.0, r[i.baselineName] / 1000.0);
            }
        }
        if (r.count("allocs_queue") != 0) {
            allocQueue.values.push_back(r["allocs_queue"]);
        }
        if (r.count("allocs_begin_end") != 0) {
            allocMessage.values.push_back(r["allocs_begin_end"]);
        }
    }

    // One round of key timings; `pd` is null when pdTumblerix is not built.
    void addKeys(const Station& resolving, const Station& plain, const Station& handoff,
                 const Station& standalone, const Station* pd) {
        if (!resolving.ok() || !plain.ok()) {
            return;
        }
        add(echoCost, resolving.p50(), plain.p50());
        if (handoff.ok()) {
            add(handoffCost, handoff.p50(), resolving.p50());
        }
        if (standalone.ok()) {
            add(tP50, standalone.p50(), resolving.p50());
            add(tP99, standalone.p99(), resolving.p99());
            add(tP50Plain, standalone.p50(), plain.p50());
        }
        if (pd == nullptr || !pd->ok()) {
            return;
        }
        add(pP50, pd->p50(), resolving.p50());
        add(pP99, pd->p99(), resolving.p99());
        add(pP50Plain, pd->p50(), plain.p50());
        if (handoff.ok()) {
            add(pP50Handoff, pd->p50(), handoff.p50());
            add(pP99Handoff, pd->p99(), handoff.p99());
        }
        rssStart.values.push_back(static_cast<double>(pd->rssStartKiB) / 1024.0);
        rssEnd.values.push_back(static_cast<double>(pd->rssEndKiB) / 1024.0);
        rssGrowth.values.push_back(static_cast<double>(pd->rssEndKiB - pd->rssStartKiB));
    }

    std::vector<Figure> rows() const {
        std::vector<Figure> table = {tP50,     tP99,        tP50Plain,   pP50,
                                     pP99,     pP50Plain,   pP50Handoff, pP99Handoff,
                                     echoCost, handoffCost, pFloodP99};
        for (const Inproc& i : inproc) {
            table.push_back(i.figure);
        }
        table.insert(table.end(), {allocQueue, allocMessage, startUp, rssStart, rssEnd, rssGrowth});
        table.push_back(hostileMemory);
        return table;
    }
};

// One round: the in-process benchmarks, every program's keys, and the
// start-ups of pdTumblerix.
void runRound(const Options& o, Figures& figures) {
    if (!kInproc.empty()) {
        bench::enterFreshNetworkNamespace();  // ports free of any program's
        std::map<std::string, double> r = runInproc(kInprocLog);
        figures.addInproc(r);
    }

    Station resolving(kEcho, "--resolve", false);
    Station plain(kEcho, "", false);
    Station handoff(kEcho, "--handoff", false);
    Station standalone(kTumblerix, "", true);
    Station pd(kPdTumblerix, "", true);
    std::vector<Station*> stations = {&resolving, &plain, &handoff, &standalone};
    if (!kPdTumblerix.empty()) {
        stations.push_back(&pd);
    }
    runStations(stations, o.keys);
    for (const Station* s : stations) {
        std::fprintf(stderr, "  %-60s p50 %7.1f us  p99 %7.1f us\n",
                     (s->path.substr(s->path.rfind('/') + 1) + " " + s->argument).c_str(), s->p50(),
                     s->p99());
    }
    figures.addKeys(resolving, plain, handoff, standalone, kPdTumblerix.empty() ? nullptr : &pd);

    if (!kPdTumblerix.empty()) {
        std::pair<double, double> flooded = floodedKeysP99(o.keys);
        if (flooded.first >= 0 && flooded.second >= 0) {
            Figures::add(figures.pFloodP99, flooded.first, flooded.second);
        }
    }

    if (!kPdTumblerix.empty()) {
        bench::enterFreshNetworkNamespace();
        std::vector<double> starts;
        for (int s = 0; s < o.starts; ++s) {
            double ms = startUpMs(kPdTumblerix);
            if (ms >= 0) {
                starts.push_back(ms);
            }
        }
        if (!starts.empty()) {
            figures.startUp.values.push_back(bench::median(starts));
        }
    }

    if (!kPdTumblerix.empty()) {
        bench::enterFreshNetworkNamespace();
        const double grown = bench::hostileReassemblyMemoryMiB(kPdTumblerix);
        if (grown >= 0) {
            Figures::add(figures.hostileMemory, grown, bench::reassemblyBoundMiB());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: tumblerix-bench [--rounds N] [--keys N] [--starts N] [--spread]\n");
        return 2;
    }
    const int cpu = o.spread ? -1 : pinToIdlestCpu();
    Figures figures(o);
    std::remove(kInprocLog);
    for (int round = 1; round <= o.rounds; ++round) {
        std::fprintf(stderr, "round %d of %d\n", round, o.rounds);
        runRound(o, figures);
    }
    std::string placement = cpu >= 0 ? "every program on CPU " + std::to_string(cpu)
                                     : std::string("programs on any CPU");
    std::printf("\n%d rounds, %d keys per program and round, %ld cores (%s), %s\n\n", o.rounds,
                o.keys, sysconf(_SC_NPROCESSORS_ONLN), placement.c_str(), today().c_str());
    bench::printTable(stdout, figures.rows());
    return 0;
}
