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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

#include "bench_clock.h"
#include "bench_data.h"
#include "bench_table.h"
#include "child_process.h"
#include "hostile_memory.h"
#include "net_namespace.h"
#include "panel_probe.h"
#include "rt_throttling.h"
#include "wire_facts.h"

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
// What bench/performance-report makes docs/performance.md of: the table as
// printed, and the raw samples behind it.
constexpr char kTableFile[] = "tumblerix-bench-table.md";
constexpr char kDataFile[] = "tumblerix-bench-data.jsonl";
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
    support::ChildProcess program;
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
    double worst() const { return bench::percentile(samples, 1.0); }
};

// Starts the program with at most one argument (empty: none).
bool startProgram(support::ChildProcess& program, const std::string& path,
                  const std::string& argument) {
    return program.start(
        path, argument.empty() ? std::vector<std::string>{} : std::vector<std::string>{argument});
}

bool start(Station& s) {
    s.program.consoleToNull();
    s.ready = s.panel.open() && startProgram(s.program, s.path, s.argument) &&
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
            s->program.kill();
            if (start(*s)) {
                measure({s}, keys);
            }
            s->program.kill();
        }
    }
    for (Station* s : stations) {
        s->program.kill();
    }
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
    // TODO(toolkit): ChildProcess has neither a console to a file nor an
    // environment of the child's own; the report is read through a pipe and
    // appended to the log, the variable set around the start.
    support::ChildProcess inproc;
    inproc.consoleToPipe();
    setenv("TUMBLERIX_BENCH_RESULTS", resultsPath, 1);
    const bool started = inproc.start(kInproc, {"--benchmark_min_time=0.3"});
    unsetenv("TUMBLERIX_BENCH_RESULTS");
    // Read in windows of a second, so that the measured program, on this
    // CPU, is woken for nothing but its own lines.
    while (started && inproc.running()) {
        inproc.collect(std::chrono::seconds(1));
    }
    const int status = started ? inproc.waitExit(std::chrono::seconds(1)) : -1;
    if (std::FILE* log = std::fopen(logPath.c_str(), "a")) {
        std::fwrite(inproc.output().data(), 1, inproc.output().size(), log);
        std::fclose(log);
    }
    if (status != 0) {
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

// A valid status request from PD 0 in one datagram: the fragment header
// (platform 0, one whole message, channel 1, counter 0), then the ELI header:
// mark, version 2, platform domain, logical platform 0, ID 2, no payload,
// sequence number 0; every field little-endian.
const unsigned char kStatusRequest[] = {0x30, 1, 0, 0, 0x0A, 0xEC, 2, 2, 0, 0, 0, 0,
                                        2,    0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0};

// Runs the calling process on `cpu` alone; nothing for -1.
void pinTo(int cpu) {
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
}

// A loopback UDP socket, bound to `port` (0: any), sending to `to`. It is
// not connected, so answers from any port reach it (the lock answers from
// a socket of its own).
int eliSocket(uint16_t port, uint16_t to) {
    int fd = bench::loopbackUdpSocket(port);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    if (fd >= 0 && port == 0) {
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // the flood answers to nobody
    }
    return fd;
}

// A hostile local sender: a child process that sends valid status requests
// from PD 0 to 127.0.0.1:60000 of the current network namespace as fast as
// it can until stopped, on `cpu` (-1: the CPU it inherits, the lock's unless
// --spread). Each request is answered, so every one the lock takes costs it
// a whole receive, dispatch and send.
class EliFlood {
  public:
    EliFlood() = default;
    ~EliFlood() { stop(); }
    EliFlood(const EliFlood&) = delete;
    EliFlood& operator=(const EliFlood&) = delete;

    bool start(int cpu) {
        pid_ = fork();
        if (pid_ == 0) {
            pinTo(cpu);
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
        int fd = eliSocket(0, wire::kPdPort);
        iovec iov{const_cast<unsigned char*>(kStatusRequest), sizeof kStatusRequest};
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

constexpr int kInFlight = 16;

// The peer at full rate, in a child process on `cpu`: status requests to
// 127.0.0.1:60000 with kInFlight of them always unanswered, answers taken on
// 60001, for `seconds` after a warm-up. Answers per second, or -1 when the
// program at 60000 never answered (a lock answers once its PD is up).
double answersPerSecond(int cpu, double seconds) {
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        pinTo(cpu);
        int fd = eliSocket(wire::kPeerPort, wire::kPdPort);
        unsigned char answer[512];
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(wire::kPdPort);
        auto ask = [&](int n) {
            for (int i = 0; i < n; ++i) {
                sendto(fd, kStatusRequest, sizeof kStatusRequest, 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
        };
        // Up: one request answered; then nothing left over from the start-up.
        bool up = false;
        for (int i = 0; i < 100 && !up && fd >= 0; ++i) {
            ask(1);
            pollfd p{fd, POLLIN, 0};
            up = poll(&p, 1, 100) > 0;
        }
        usleep(200000);
        while (recv(fd, answer, sizeof answer, MSG_DONTWAIT) >= 0) {
        }
        double rate = -1;
        if (up) {
            ask(kInFlight);
            const int64_t warm = bench::nowNs() + 300000000;
            const int64_t end = warm + static_cast<int64_t>(seconds * 1e9);
            long answers = 0;
            for (int64_t now = bench::nowNs(); now < end; now = bench::nowNs()) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) {
                    ask(kInFlight);  // lost on the way: in flight again
                    continue;
                }
                while (recv(fd, answer, sizeof answer, MSG_DONTWAIT) >= 0) {
                    answers += now >= warm ? 1 : 0;
                    ask(1);
                }
            }
            rate = static_cast<double>(answers) / seconds;
        }
        (void)!write(result[1], &rate, sizeof rate);
        _exit(0);
    }
    close(result[1]);
    double rate = -1;
    if (pid < 0 || read(result[0], &rate, sizeof rate) != static_cast<ssize_t>(sizeof rate)) {
        rate = -1;
    }
    close(result[0]);
    if (pid > 0) {
        waitpid(pid, nullptr, 0);
    }
    return rate;
}

// The peer's full rate to `path` (with `argument`), started in a network
// namespace of its own on this process's CPU, the client on `peerCpu`.
double peerRate(const std::string& path, const std::string& argument, int peerCpu) {
    bench::enterFreshNetworkNamespace();
    support::ChildProcess program;
    program.consoleToNull();
    if (!startProgram(program, path, argument)) {
        return -1;
    }
    const double rate = answersPerSecond(peerCpu, 2.0);
    program.kill();
    std::fprintf(
        stderr, "  %-60s %9.0f answers/s\n",
        (path.substr(path.rfind('/') + 1) + " " + argument + ", peer at full rate").c_str(), rate);
    return rate;
}

// Keys to pdTumblerix idle and while port 60000 is flooded, from the lock's
// CPU `lockCpu` and from `floodCpu`. The panel plays from `panelCpu` all the
// while, idle keys included: on the lock's CPU it would get that CPU only
// when the lock leaves it, and time its own wait for it with the lock's.
struct FloodedKeys {
    double idleP99 = -1;
    struct Flooded {
        double p99 = -1, worst = -1;
        int lost = -1;
    } sameCpu, otherCpu;
};

FloodedKeys floodedKeys(int round, int keys, int lockCpu, int panelCpu, int floodCpu) {
    FloodedKeys result;
    bench::enterFreshNetworkNamespace();
    Station lock(kPdTumblerix, "", true);
    if (!start(lock)) {
        return result;
    }
    pinTo(panelCpu);
    measure({&lock}, keys);
    result.idleP99 = lock.ok() ? lock.p99() : -1;
    bench::addKeySamples("pdTumblerix idle, flood run", round, lock.samples);
    auto flooded = [&](int cpu, FloodedKeys::Flooded* f) {
        lock.samples.clear();
        lock.lost = 0;
        lock.wrong = 0;
        EliFlood flood;
        flood.start(cpu);
        measure({&lock}, keys);
        flood.stop();
        f->p99 = lock.samples.empty() ? -1 : lock.p99();
        f->worst = lock.samples.empty() ? -1 : lock.worst();
        f->lost = lock.lost;
        bench::addKeySamples(cpu == lockCpu ? "pdTumblerix flooded from its CPU"
                                            : "pdTumblerix flooded from another CPU",
                             round, lock.samples);
        std::fprintf(stderr, "  %-60s p99 %7.1f us  worst %8.1f us  %d lost\n",
                     cpu == lockCpu ? "pdTumblerix flooded from its CPU"
                                    : "pdTumblerix flooded from another CPU",
                     f->p99, f->worst, f->lost);
    };
    flooded(lockCpu, &result.sameCpu);
    flooded(floodCpu, &result.otherCpu);
    pinTo(lockCpu);
    std::fprintf(stderr, "  %-60s p99 %7.1f us\n", "pdTumblerix idle", result.idleP99);
    lock.program.kill();
    return result;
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
// idlest over a short look; that CPU, or -1. `others` gets the next two
// idlest (-1 where there are none): the first for the panel and the peer
// while the lock is flooded or at full rate, the second for the flood sent
// from elsewhere.
int pinToIdlestCpu(int others[2]) {
    std::vector<std::pair<long long, long long>> before = cpuTimes();
    usleep(300000);
    std::vector<std::pair<long long, long long>> after = cpuTimes();
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return -1;
    }
    std::vector<std::pair<double, int>> ranked;
    for (size_t c = 0; c < before.size() && c < after.size(); ++c) {
        long long total = after[c].second - before[c].second;
        double busy = total > 0 ? static_cast<double>(after[c].first - before[c].first) /
                                      static_cast<double>(total)
                                : 1;
        if (CPU_ISSET(c, &allowed)) {
            ranked.emplace_back(busy, static_cast<int>(c));
        }
    }
    std::sort(ranked.begin(), ranked.end());
    const int best = ranked.empty() ? -1 : ranked[0].second;
    others[0] = ranked.size() > 1 ? ranked[1].second : -1;
    others[1] = ranked.size() > 2 ? ranked[2].second : others[0];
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
    // The peer at full rate, answers per second (higher is better).
    Figure peerRate = rateFigure();
    // Keys while port 60000 is flooded with status requests, from the lock's
    // CPU and from another one, against the same lock's idle p99.
    Figure floodSameP99 =
        ratioFigure("`pdTumblerix` key-to-display p99, port 60000 flooded from the lock's CPU",
                    "the same lock without the flood, p99", 2.0);
    Figure floodSameWorst =
        ratioFigure("`pdTumblerix` key-to-display worst, port 60000 flooded from the lock's CPU",
                    "the same lock without the flood, p99", 2.0);
    Figure floodSameLost =
        limitFigure("`pdTumblerix` keys unanswered, port 60000 flooded from the lock's CPU", "", 0);
    Figure floodOtherP99 =
        ratioFigure("`pdTumblerix` key-to-display p99, port 60000 flooded from another CPU",
                    "the same lock without the flood, p99", 2.0);
    Figure floodOtherWorst =
        ratioFigure("`pdTumblerix` key-to-display worst, port 60000 flooded from another CPU",
                    "the same lock without the flood, p99", 2.0);
    Figure floodOtherLost =
        limitFigure("`pdTumblerix` keys unanswered, port 60000 flooded from another CPU", "", 0);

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

    static Figure rateFigure() {
        Figure f;
        f.name = "`pdTumblerix` answers per second to a peer at full rate (status requests, " +
                 std::to_string(kInFlight) + " in flight, the peer on another CPU)";
        f.unit = "/s";
        f.kind = Goal::RatioAtLeast;
        f.goal = 0.8;
        f.baselineName = "native echo of each request with a status message";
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
        std::vector<Figure> table = {tP50,           tP99,          tP50Plain,     pP50,
                                     pP99,           pP50Plain,     pP50Handoff,   pP99Handoff,
                                     echoCost,       handoffCost,   peerRate,      floodSameP99,
                                     floodSameWorst, floodSameLost, floodOtherP99, floodOtherWorst,
                                     floodOtherLost};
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
void runRound(const Options& o, int round, int lockCpu, const int others[2], Figures& figures) {
    const int peerCpu = others[0];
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
    for (const Station* s : stations) {
        bench::addKeySamples(
            s->path.substr(s->path.rfind('/') + 1) + (s->argument.empty() ? "" : " " + s->argument),
            round, s->samples);
    }

    if (!kPdTumblerix.empty()) {
        // As on the target: nothing rescues a thread that a real-time one
        // starves.
        support::RtThrottlingOff throttlingOff(600);
        if (round == 1) {
            std::fprintf(stderr, "  real-time throttling for the floods and the full rate: %s\n",
                         throttlingOff.active() ? "off" : "as it was (cannot be switched)");
        }
        const double echo = peerRate(kEcho, "--eli", peerCpu);
        const double lock = peerRate(kPdTumblerix, "", peerCpu);
        if (echo > 0 && lock >= 0) {
            Figures::add(figures.peerRate, lock, echo);
        }
        const FloodedKeys f = floodedKeys(round, o.keys, lockCpu, peerCpu, others[1]);
        if (f.idleP99 > 0) {
            auto addFlooded = [&](const FloodedKeys::Flooded& flooded, Figure& p99, Figure& worst,
                                  Figure& lost) {
                if (flooded.p99 >= 0) {
                    Figures::add(p99, flooded.p99, f.idleP99);
                    Figures::add(worst, flooded.worst, f.idleP99);
                }
                if (flooded.lost >= 0) {
                    lost.values.push_back(flooded.lost);
                }
            };
            addFlooded(f.sameCpu, figures.floodSameP99, figures.floodSameWorst,
                       figures.floodSameLost);
            addFlooded(f.otherCpu, figures.floodOtherP99, figures.floodOtherWorst,
                       figures.floodOtherLost);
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
        bench::MemoryTrace trace;
        const double grown = bench::hostileReassemblyMemoryMiB(kPdTumblerix, &trace);
        bench::addMemoryTrace(round, trace, bench::reassemblyBoundMiB());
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
    int others[2] = {-1, -1};
    const int cpu = o.spread ? -1 : pinToIdlestCpu(others);
    Figures figures(o);
    std::remove(kInprocLog);
    for (int round = 1; round <= o.rounds; ++round) {
        std::fprintf(stderr, "round %d of %d\n", round, o.rounds);
        runRound(o, round, cpu, others, figures);
    }
    std::string placement =
        cpu >= 0
            ? "every program on CPU " + std::to_string(cpu) +
                  ", the peer and the flooded lock's panel on CPU " + std::to_string(others[0]) +
                  ", the flood from elsewhere on CPU " + std::to_string(others[1])
            : std::string("programs on any CPU");
    std::printf("\n%d rounds, %d keys per program and round, %ld cores (%s), %s\n\n", o.rounds,
                o.keys, sysconf(_SC_NPROCESSORS_ONLN), placement.c_str(), today().c_str());
    bench::printTable(stdout, figures.rows());
    if (FILE* table = std::fopen(kTableFile, "w")) {
        std::fprintf(table, "%d rounds, %d keys per program and round, %s\n\n", o.rounds, o.keys,
                     placement.c_str());
        bench::printTable(table, figures.rows());
        std::fclose(table);
    }
    bench::writeData(kDataFile);
    return 0;
}
