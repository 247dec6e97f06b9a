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
// Pacing: after every window of about 192 KB of datagrams the tool waits
// until the lock's socket holds at most one window (its receive queue, from
// /proc/net/udp): at most two windows are in flight, which the lock's
// receive buffer holds even at the smallest system limit (425984 bytes), and
// the flood goes no faster than the lock can take it. (The log lines of the
// lock cannot pace it: lines caused by received datagrams are rate-limited.)
// A probe says that everything sent has been handled: the queue is empty and
// two status requests from the peer PD, sent on a slot the flood never uses,
// are answered (the lock handles datagrams in order; at most one answer can
// come from a flood datagram still being handled). Datagrams the kernel
// still drops are counted from /proc/net/udp.
//
// Then a fresh lock alone on one CPU under a flood of valid status requests
// (OneCpuFlood below; --one-cpu-only runs just that).
//
// Runs in a network namespace of its own (cmake/isolated), as it binds the
// system's fixed ports.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "flood_traffic.h"
#include "tool_options.h"
#include "pf_peer_protocol.h"
#include "reassemble.h"
#include "rt_throttling.h"
#include "udp_endpoint.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using flood::Bytes;

constexpr uint16_t kEliPort = 60000, kPeerPort = 60001, kMonitorPort = 60421;
constexpr uint16_t kKeyPort = 9000, kDisplayPort = 9001;
constexpr size_t kWindowBytes = 192 * 1024;
constexpr size_t kDatagramOverhead = 1024;  // what the kernel charges a datagram beyond its bytes
constexpr double kMiB = 1024.0 * 1024.0;
// The most that hostile input can make reassembly hold: its budget for
// messages under assembly, and the one whole message handed on for dispatch.
constexpr double kReassemblyBound =
    static_cast<double>(REASSEMBLE_MEMORY_BUDGET) + REASSEMBLE_MAX_MESSAGE_SIZE;

struct Options {
    std::string program;
    uint64_t datagrams = 1000000;
    uint64_t keys = 100000;
    uint64_t seed = 1;
    int maxSeconds = 900;
    double slackMiB = 64;    // allocator, thread stacks, sanitizer quarantine
    int oneCpuSeconds = 12;  // the flood on one CPU; 0: none
    int oneCpu = -1;         // its CPU; -1: the last this tool may use
    bool oneCpuOnly = false;
};

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: tumblerix-flood --program PATH [--datagrams N] [--keys N] [--seed N]\n"
                 "                       [--max-seconds N] [--slack-mib N]\n"
                 "                       [--one-cpu-seconds N] [--cpu N] [--one-cpu-only]\n"
                 "Exit status: 0 every check held; 1 a check failed, or the lock could not be\n"
                 "started; 2 a bad command line.\n");
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A loopback UDP socket bound to a port (0: any), with room in its receive
// queue for the answers to a flood.
class Udp : public support::UdpEndpoint {
  public:
    explicit Udp(uint16_t port) : UdpEndpoint(port, 4 << 20) {}
    bool send(uint16_t port, const Bytes& d) const { return sendTo(port, d); }
};

// The program under test, its console (standard output and error) read by a
// thread that counts the lines and keeps the last few kilobytes.
class Lock {
  public:
    // The program runs on that one CPU only (-1: anywhere).
    void pinTo(int cpu) { cpu_ = cpu; }
    pid_t pid() const { return pid_; }

    bool start(const std::string& path) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);  // dup2 clears close-on-exec on the copies
            dup2(out[1], 2);
            pinChild();
            execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            std::perror("exec");
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
        if (readConsole_) {
            reader_ = std::thread([this] { read(); });
        }
        return pid_ > 0;
    }

    ~Lock() { stop(); }

    // From the next start on, the console is a pipe nobody reads.
    void leaveConsoleUnread() { readConsole_ = false; }

    // Kills the program; start may then start it again.
    void stop() {
        if (pid_ > 0 && running()) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
        }
        pid_ = -1;
        fd_ = -1;
        exited_ = false;
    }

    bool running() {
        if (exited_) {
            return false;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            std::fprintf(stderr, "the lock ended: %s %d\n",
                         WIFEXITED(status) ? "exit status" : "signal",
                         WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
            return false;
        }
        return true;
    }

    // A field of /proc/<pid>/status in MiB ("VmRSS", "VmHWM"); -1 when gone.
    double memory(const char* field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        const std::string key = std::string(field) + ":";
        while (std::getline(in, line)) {
            if (line.compare(0, key.size(), key) == 0) {
                return std::stod(line.substr(key.size())) / 1024.0;
            }
        }
        return -1;
    }

    uint64_t lines() const { return lines_; }
    std::string tail() {
        std::lock_guard<std::mutex> g(m_);
        return tail_;
    }
    bool sanitizerReport() const { return sanitizer_; }

  private:
    void pinChild() const {
        if (cpu_ < 0) {
            return;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu_, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            std::perror("sched_setaffinity");
            _exit(127);
        }
    }

    void read() {
        char buf[65536];
        std::string pending;
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                ++lines_;
                if (pending.find("Sanitizer") < nl) {
                    sanitizer_ = true;
                }
                pending.erase(0, nl + 1);
            }
            std::lock_guard<std::mutex> g(m_);
            tail_.append(buf, static_cast<size_t>(n));
            if (tail_.size() > 8192) {
                tail_.erase(0, tail_.size() - 8192);
            }
        }
    }

    pid_t pid_ = -1;
    int cpu_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    std::thread reader_;
    std::atomic<uint64_t> lines_{0};
    std::atomic<bool> sanitizer_{false};
    std::mutex m_;
    std::string tail_;
    bool readConsole_ = true;
};

// The monitoring endpoint: counts lines, and remembers the probes whose log
// line ("... for PD - <id>") has arrived.
class Monitor {
  public:
    Monitor() : udp_(kMonitorPort) {
        thread_ = std::thread([this] { run(); });
    }
    ~Monitor() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return udp_.ok(); }
    uint64_t lines() const { return lines_; }

    bool waitFor(const std::string& text, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, timeout, [&] { return seen_.count(text) > 0; });
    }
    bool waitRunning(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, timeout, [&] { return running_; });
    }

  private:
    void run() {
        Bytes d;
        static const std::string kTag = "for PD - ";
        while (!stop_) {
            if (!udp_.receive(d, 100ms)) {
                continue;
            }
            ++lines_;
            std::string line(d.begin(), d.end());
            size_t at = line.find(kTag);
            std::lock_guard<std::mutex> g(m_);
            if (at != std::string::npos) {
                seen_.insert(line.substr(at + kTag.size()));
                cv_.notify_all();
            } else if (line.find("Tumblerix_modMain_Inst:RUNNING") != std::string::npos) {
                running_ = true;
                cv_.notify_all();
            }
        }
    }

    Udp udp_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> lines_{0};
    std::mutex m_;
    std::condition_variable cv_;
    std::set<std::string> seen_;
    bool running_ = false;
};

// A listener that counts what arrives and remembers the last datagram.
class Counter {
  public:
    explicit Counter(uint16_t port) : udp_(port) {
        thread_ = std::thread([this] { run(); });
    }
    ~Counter() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return udp_.ok(); }
    uint64_t count() const { return count_; }
    Clock::time_point last() {
        std::lock_guard<std::mutex> g(m_);
        return lastAt_;
    }
    std::string lastText() {
        std::lock_guard<std::mutex> g(m_);
        return std::string(last_.begin(), last_.end());
    }
    // Waits until more than `before` datagrams have arrived.
    bool waitBeyond(uint64_t before, std::chrono::milliseconds timeout) {
        auto end = Clock::now() + timeout;
        while (count_ <= before) {
            if (Clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

  private:
    void run() {
        Bytes d;
        while (!stop_) {
            if (udp_.receive(d, 100ms)) {
                std::lock_guard<std::mutex> g(m_);
                last_ = d;
                lastAt_ = Clock::now();
                ++count_;
            }
        }
    }

    Udp udp_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> count_{0};
    std::mutex m_;
    Bytes last_;
    Clock::time_point lastAt_ = Clock::now();
};

// The kernel's figures of the UDP socket bound to `port`: zero when none is.
support::UdpSocketState udpState(uint16_t port) {
    return support::udpSocketState(port).value_or(support::UdpSocketState{});
}

uint64_t udpDrops(uint16_t port) {
    return udpState(port).drops;
}

class Flood {
  public:
    explicit Flood(const Options& o) : opt_(o), traffic_(o.seed) {}

    int run();

  private:
    bool setUp();
    bool drainedTo(uint64_t bytes, std::chrono::seconds timeout);
    bool probe();
    bool sendAll(const std::vector<Bytes>& datagrams);
    bool round(uint64_t count, bool zeroLength);
    bool fillEverySlot();
    bool largestFromPeer();
    bool keys();
    bool finalChecks(double rssBefore);
    bool unreadConsole();
    bool unreadConsoleFloods();
    bool answersReset(const char* after);
    void fail(const std::string& why) {
        failures_.push_back(why);
        std::printf("FAILED: %s\n", why.c_str());
    }
    bool timeLeft() {
        if (Clock::now() - start_ > std::chrono::seconds(opt_.maxSeconds)) {
            fail("the run took longer than " + std::to_string(opt_.maxSeconds) + " s");
            return false;
        }
        return true;
    }

    Options opt_;
    flood::Traffic traffic_;
    Clock::time_point start_ = Clock::now();
    Udp eli_{0};
    Udp keySender_{0};
    Monitor monitor_;
    Counter peer_{kPeerPort};
    Counter panel_{kDisplayPort};
    Lock lock_;
    uint64_t probes_ = 0, lostProbes_ = 0;
    size_t window_ = 0;
    uint64_t sent_ = 0, sentBytes_ = 0;
    std::map<flood::Kind, uint64_t> kinds_;
    std::vector<std::string> failures_;
};

bool Flood::setUp() {
    if (!eli_.ok() || !keySender_.ok() || !monitor_.ok() || !peer_.ok() || !panel_.ok()) {
        fail("cannot bind the peer (60001), monitoring (60421) or display (9001) port");
        return false;
    }
    if (!lock_.start(opt_.program)) {
        fail("cannot start " + opt_.program);
        return false;
    }
    if (!monitor_.waitRunning(60s) || !peer_.waitBeyond(1, 10s)) {
        fail("the lock did not come up (RUNNING and two status messages)");
        return false;
    }
    return probe();
}

// Waits until the lock's socket holds at most `bytes`.
bool Flood::drainedTo(uint64_t bytes, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (udpState(kEliPort).queued > bytes) {
        if (Clock::now() > end || !lock_.running()) {
            fail("the lock stopped taking datagrams");
            return false;
        }
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// Everything sent so far has been handled: the socket is empty and two
// status requests behind the rest are answered. When the answers do not
// come (a request dropped), up to two more pairs are tried before giving up.
bool Flood::probe() {
    window_ = 0;
    if (!drainedTo(0, 30s)) {
        return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        const uint64_t answers = peer_.count();
        for (int i = 0; i < 2; ++i) {
            uint16_t counter = 0;
            eli_.send(kEliPort, peer::fragmentMessage(peer::statusRequest(0), flood::kProbePlatform,
                                                      flood::kProbeChannel, counter)[0]);
            ++probes_;
        }
        if (peer_.waitBeyond(answers + 1, 5s)) {
            return true;
        }
        lostProbes_ += 2;
        if (!lock_.running()) {
            break;
        }
    }
    fail("the lock stopped answering status requests");
    return false;
}

bool Flood::sendAll(const std::vector<Bytes>& datagrams) {
    for (const auto& d : datagrams) {
        if (!eli_.send(kEliPort, d)) {
            fail(std::string("send failed: ") + std::strerror(errno));
            return false;
        }
        ++sent_;
        sentBytes_ += d.size();
        // A large datagram takes up to twice its size in the receive buffer.
        window_ += d.size() <= 4096 ? d.size() + kDatagramOverhead : 2 * d.size();
        if (window_ >= kWindowBytes) {
            // Two windows in flight at most: the one before this must be
            // taken before the next one goes.
            if (!drainedTo(kWindowBytes, 30s)) {
                return false;
            }
            window_ = 0;
        }
    }
    return true;
}

// `count` datagrams of hostile traffic; with `zeroLength`, three empty
// datagrams among them (each dropped with a line).
bool Flood::round(uint64_t count, bool zeroLength) {
    const uint64_t first = sent_;
    const uint64_t firstBytes = sentBytes_;
    const uint64_t drops = udpDrops(kEliPort);
    const auto t0 = Clock::now();
    int empties = zeroLength ? 3 : 0;
    std::vector<Bytes> datagrams;
    while (sent_ - first < count) {
        if (empties > 0 && sent_ - first >= count * static_cast<uint64_t>(4 - empties) / 4) {
            --empties;
            if (!sendAll({Bytes{}})) {
                return false;
            }
        }
        datagrams.clear();
        ++kinds_[traffic_.next(datagrams)];
        if (!sendAll(datagrams) || ((sent_ & 0xFFF) == 0 && !timeLeft())) {
            return false;
        }
    }
    if (!probe()) {
        return false;
    }
    const double s = seconds(Clock::now() - t0);
    const uint64_t dropped = udpDrops(kEliPort) - drops;
    const uint64_t n = sent_ - first;
    std::printf(
        "  %llu datagrams (%.0f MiB) in %.1f s: %.0f datagrams/s handled, %llu dropped by the "
        "kernel; RSS %.1f MiB\n",
        static_cast<unsigned long long>(n), static_cast<double>(sentBytes_ - firstBytes) / kMiB, s,
        static_cast<double>(n - dropped) / s, static_cast<unsigned long long>(dropped),
        lock_.memory("VmRSS"));
    return true;
}

// Every slot but the probe's holding as much of the largest message as it
// can without completing it: the memory bound approached as near as traffic
// can. Then every slot released again by a whole message of its own.
bool Flood::fillEverySlot() {
    std::vector<Bytes> datagrams;
    int slots = 0;
    for (int plid = 0; plid < 16; ++plid) {
        for (int chid = 0; chid < 256; ++chid) {
            if (plid == flood::kProbePlatform && chid == flood::kProbeChannel) {
                continue;
            }
            datagrams.clear();
            traffic_.fill(static_cast<uint8_t>(plid), static_cast<uint8_t>(chid), datagrams);
            if (!sendAll(datagrams)) {
                return false;
            }
            ++slots;
        }
    }
    if (!probe()) {
        return false;
    }
    const double full = lock_.memory("VmRSS");
    if (!largestFromPeer()) {
        return false;
    }
    for (int plid = 0; plid < 16; ++plid) {
        for (int chid = 0; chid < 256; ++chid) {
            if ((plid != flood::kProbePlatform || chid != flood::kProbeChannel) &&
                !sendAll(
                    {traffic_.release(static_cast<uint8_t>(plid), static_cast<uint8_t>(chid))})) {
                return false;
            }
        }
    }
    if (!probe()) {
        return false;
    }
    std::printf(
        "  %d slots sent 4 of the 5 fragments of a 327515-byte message: RSS %.1f MiB; "
        "released: RSS %.1f MiB\n",
        slots, full, lock_.memory("VmRSS"));
    return true;
}

// With every slot filled, the peer's largest message (a status request of
// 327515 bytes in five datagrams, on a slot that holds junk too) is
// answered.
bool Flood::largestFromPeer() {
    const uint64_t answers = peer_.count();
    uint16_t counter = 0;
    if (!sendAll(peer::fragmentMessage(peer::statusRequest(0, REASSEMBLE_MAX_MESSAGE_SIZE - 20), 0,
                                       1, counter)) ||
        !probe()) {
        return false;
    }
    if (peer_.count() < answers + 3) {  // the message, and the probe's two requests
        fail("the peer's largest message was not answered with every slot filled");
        return false;
    }
    std::printf("  the peer's largest message, in five datagrams, answered\n");
    return true;
}

bool Flood::keys() {
    const uint64_t drops = udpDrops(kKeyPort);
    const uint64_t shown = panel_.count();
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < opt_.keys; ++i) {
        keySender_.send(kKeyPort, traffic_.key());
        if ((i & 0x3F) == 0x3F) {
            std::this_thread::sleep_for(1ms);  // room for the listener, not a pace
        }
    }
    const double s = seconds(Clock::now() - t0);
    // The queue drains: display texts stop for longer than the lock's
    // longest hold (the ten-second "WAIT").
    const auto drainStart = Clock::now();
    while (Clock::now() - panel_.last() < 12s || Clock::now() - drainStart < 12s) {
        if (Clock::now() - drainStart > 300s || !lock_.running()) {
            fail("the key queue did not drain");
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    std::printf(
        "  %llu key datagrams in %.1f s, %llu dropped by the kernel; %llu display texts; "
        "drained after %.1f s\n",
        static_cast<unsigned long long>(opt_.keys), s,
        static_cast<unsigned long long>(udpDrops(kKeyPort) - drops),
        static_cast<unsigned long long>(panel_.count() - shown),
        seconds(Clock::now() - drainStart));
    return true;
}

bool Flood::finalChecks(double rssBefore) {
    bool good = true;
    if (!lock_.running()) {
        fail("the lock does not run any more");
        return false;
    }
    // A status request from the peer PD is answered with a status message.
    const uint64_t answers = peer_.count();
    uint16_t counter = 0;
    eli_.send(kEliPort, peer::fragmentMessage(peer::statusRequest(0), flood::kProbePlatform,
                                              flood::kProbeChannel, counter)[0]);
    if (!peer_.waitBeyond(answers, 10s)) {
        good = false;
        fail("no answer to a status request");
    } else {
        std::printf("  status request answered\n");
    }
    // A key is answered: the reset key shows "----".
    const uint64_t shown = panel_.count();
    keySender_.send(kKeyPort, Bytes{'r'});
    if (!panel_.waitBeyond(shown, 15s) || panel_.lastText() != "----") {
        good = false;
        fail("no \"----\" in answer to the reset key (last text \"" + panel_.lastText() + "\")");
    } else {
        std::printf("  reset key answered with \"----\"\n");
    }
    const double rss = lock_.memory("VmRSS");
    const double bound = rssBefore + kReassemblyBound / kMiB + opt_.slackMiB;
    std::printf("  RSS before %.1f MiB, after %.1f MiB, peak %.1f MiB; bound %.1f MiB\n", rssBefore,
                rss, lock_.memory("VmHWM"), bound);
    if (rss > bound || lock_.memory("VmHWM") > bound) {
        good = false;
        fail("resident memory above its bound");
    }
    if (lock_.sanitizerReport()) {
        good = false;
        fail("a sanitizer report on the lock's console");
    }
    return good;
}

// A fresh copy of the lock whose console is a pipe nobody reads (a paused
// terminal, a stalled serial line) takes 100,000 malformed datagrams, every
// one of which the lock refuses with a log line, far more than the pipe
// holds; a status request and the reset key must still be answered.
bool Flood::unreadConsole() {
    lock_.stop();
    lock_.leaveConsoleUnread();
    if (!lock_.start(opt_.program)) {
        fail("cannot start " + opt_.program);
        return false;
    }
    uint64_t shown = panel_.count();
    for (auto end = Clock::now() + 30s; panel_.count() == shown;) {
        if (Clock::now() > end) {
            fail("the second lock did not come up");
            return false;
        }
        keySender_.send(kKeyPort, Bytes{'r'});
        std::this_thread::sleep_for(100ms);
    }
    const std::vector<Bytes> malformed = {
        {0x21, 0x00, 0x00, 0x00, 0x01},        // END before BEGIN
        {0x11, 0x00, 0x00, 0x00, 0x01},        // MIDDLE before BEGIN
        {0x31, 0x00, 0x00, 0x00, 0x0A, 0xEC},  // BEGIN-END without ELI header
        {0x31},                                // runt
    };
    const uint64_t before = sent_;
    const auto t0 = Clock::now();
    for (int i = 0; i < 100000 / 4; ++i) {
        if (!sendAll(malformed)) {
            return false;
        }
    }
    if (!probe()) {
        return false;
    }
    std::printf("  %llu malformed datagrams in %.1f s, status requests answered\n",
                static_cast<unsigned long long>(sent_ - before), seconds(Clock::now() - t0));
    std::this_thread::sleep_for(300ms);
    shown = panel_.count();
    keySender_.send(kKeyPort, Bytes{'r'});
    if (!panel_.waitBeyond(shown, 10s) || panel_.lastText() != "----") {
        fail("no \"----\" in answer to the reset key with the console unread");
        return false;
    }
    std::printf("  reset key answered with \"----\"\n");
    return true;
}

// The reset key is answered with "----" once the answers to earlier keys
// have stopped coming.
bool Flood::answersReset(const char* after) {
    for (uint64_t seen = panel_.count();;) {
        std::this_thread::sleep_for(500ms);
        if (panel_.count() == seen) {
            break;
        }
        seen = panel_.count();
    }
    const uint64_t shown = panel_.count();
    keySender_.send(kKeyPort, Bytes{'r'});
    if (!panel_.waitBeyond(shown, 10s) || panel_.lastText() != "----") {
        fail(std::string("no \"----\" in answer to the reset key after ") + after);
        return false;
    }
    return true;
}

// The same lock, its console still unread (and full by now), under the two
// floods that fill a console fastest: reset keys at full rate, each ringing
// the bell (no limit applies to it), then refusals of every kind mixed. After
// each, a status request and the reset key must be answered: no thread of
// the lock may wait for the console.
bool Flood::unreadConsoleFloods() {
    uint64_t keysSent = 0;
    const auto t0 = Clock::now();
    for (auto end = t0 + 5s; Clock::now() < end;) {
        for (int i = 0; i < 100; ++i) {
            keysSent += keySender_.send(kKeyPort, Bytes{'r'}) ? 1 : 0;
        }
    }
    if (!answersReset("a bell flood") || !probe()) {
        return false;
    }
    std::printf(
        "  %llu reset keys in 5 s (bells), then the reset key and status requests "
        "answered\n",
        static_cast<unsigned long long>(keysSent));

    std::vector<Bytes> mixed = {
        {0x21, 0x00, 0x00, 0x00, 0x01},        // END before BEGIN
        {0x11, 0x00, 0x00, 0x00, 0x01},        // MIDDLE before BEGIN
        {0x31, 0x00, 0x00, 0x00, 0x0A, 0xEC},  // BEGIN-END without ELI header
        {0x31},                                // runt
        {},                                    // empty: its line on the console only
    };
    uint16_t counter = 0;
    for (const Bytes& message :
         {peer::statusRequest(5), peer::buildMessage(0, 99, {}), peer::buildMessage(0, 1, {0x01}),
          peer::platformStatus(1, 1), peer::buildMessage(0, 3, {})}) {
        for (auto& d : peer::fragmentMessage(message, 0, 1, counter)) {
            mixed.push_back(d);
        }
    }
    const uint64_t before = sent_;
    const auto t1 = Clock::now();
    for (int i = 0; i < 10000; ++i) {
        if (!sendAll(mixed)) {
            return false;
        }
    }
    if (!probe() || !answersReset("a mixed refusal flood")) {
        return false;
    }
    std::printf(
        "  %llu refusals of %zu kinds in %.1f s, then status requests and the reset key "
        "answered\n",
        static_cast<unsigned long long>(sent_ - before), mixed.size(), seconds(Clock::now() - t1));
    return true;
}

int Flood::run() {
    std::printf("flood of %s, seed %llu\n", opt_.program.c_str(),
                static_cast<unsigned long long>(opt_.seed));
    if (!setUp()) {
        return 1;
    }
    const double rssBefore = lock_.memory("VmRSS");
    std::printf("up: RSS %.1f MiB\n", rssBefore);
    // Two rounds of the same traffic: a process that keeps what it should
    // release grows in the second as in the first.
    const uint64_t half = opt_.datagrams / 2;
    double rssRound[2] = {0, 0};
    for (int r = 0; r < 2; ++r) {
        traffic_ = flood::Traffic(opt_.seed);
        std::printf("ELI round %d:\n", r + 1);
        if (!round(r == 0 ? half : opt_.datagrams - half, r == 0)) {
            break;
        }
        rssRound[r] = lock_.memory("VmRSS");
    }
    if (failures_.empty()) {
        std::printf("  second round grew RSS by %.1f MiB\n", rssRound[1] - rssRound[0]);
        if (rssRound[1] - rssRound[0] > opt_.slackMiB) {
            fail("the second round of the same traffic grew memory");
        }
        std::printf("every slot full:\n");
        if (fillEverySlot()) {
            std::printf("keys:\n");
        }
        if (failures_.empty() && keys()) {
            std::printf("after:\n");
            finalChecks(rssBefore);
        }
        if (failures_.empty()) {
            std::printf("malformed flood, console unread:\n");
            unreadConsole();
        }
        if (failures_.empty()) {
            std::printf("bell flood and mixed refusals, console unread:\n");
            unreadConsoleFloods();
        }
    }
    std::printf("datagrams by kind:\n");
    for (const auto& k : kinds_) {
        std::printf("  %-36s %llu cases\n", flood::kindName(k.first),
                    static_cast<unsigned long long>(k.second));
    }
    std::printf(
        "totals: %llu ELI datagrams (%.0f MiB), %llu probes (%llu lost), %llu answers to the "
        "peer, %llu console lines, %llu monitoring lines, %.0f s\n",
        static_cast<unsigned long long>(sent_), static_cast<double>(sentBytes_) / kMiB,
        static_cast<unsigned long long>(probes_), static_cast<unsigned long long>(lostProbes_),
        static_cast<unsigned long long>(peer_.count()),
        static_cast<unsigned long long>(lock_.lines()),
        static_cast<unsigned long long>(monitor_.lines()), seconds(Clock::now() - start_));
    if (!failures_.empty()) {
        std::printf("the lock's last console output:\n%s\n", lock_.tail().c_str());
        return 1;
    }
    std::printf("result: every check held\n");
    return 0;
}

// The lock on one CPU, as on its single-core target, under a flood of valid
// status requests from PD 0 sent as fast as the tool's sender threads can,
// from the other CPUs: while it lasts, reset keys must still be answered,
// each within kFloodKeyBound, and the peer must still get answers. The
// lock's real-time threads must leave the CPU idle for part of the time on
// their own: a kernel that throttles them (this one does at 95%) would let
// the panel listener run too, but the target has no such rescue.
class OneCpuFlood {
  public:
    OneCpuFlood(int seconds, int cpu) : seconds_(seconds), cpu_(cpu) {}
    int run(const std::string& program);

  private:
    // Run time (ns) of each of the lock's threads that runs under SCHED_FIFO.
    std::map<std::string, uint64_t> fifoRunNs() const;
    // One reset key and its answer: milliseconds, or -1 when none came.
    double resetKey();
    void fail(const std::string& why) {
        failed_ = true;
        std::printf("FAILED: %s\n", why.c_str());
    }

    static constexpr auto kFloodKeyBound = 200ms;  // a few ms is normal
    static constexpr double kFifoShareBound = 0.9;
    static constexpr int kSenders = 2;
    static constexpr unsigned kBatch = 64;

    int seconds_;
    int cpu_;
    bool failed_ = false;
    Monitor monitor_;
    Counter peer_{kPeerPort};
    Udp panel_{kDisplayPort};
    Udp keySender_{0};
    Udp eli_{0};
    Lock lock_;
};

std::map<std::string, uint64_t> OneCpuFlood::fifoRunNs() const {
    std::map<std::string, uint64_t> run;
    const std::string task = "/proc/" + std::to_string(lock_.pid()) + "/task/";
    DIR* dir = opendir(task.c_str());
    for (dirent* e; dir != nullptr && (e = readdir(dir)) != nullptr;) {
        const std::string tid = e->d_name;
        std::ifstream stat(task + tid + "/stat");
        std::string line;
        if (tid[0] == '.' || !std::getline(stat, line) || line.rfind(')') == std::string::npos) {
            continue;
        }
        // Field 41 is the scheduling policy; the command name before it may
        // hold blanks, so fields count from its closing parenthesis (field 2).
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        std::string field;
        int policy = -1;
        for (int n = 3; fields >> field; ++n) {
            policy = n == 41 ? std::atoi(field.c_str()) : policy;
        }
        std::ifstream schedstat(task + tid + "/schedstat");
        uint64_t ns = 0;
        if (policy == SCHED_FIFO && schedstat >> ns) {
            run[tid] = ns;
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return run;
}

double OneCpuFlood::resetKey() {
    Bytes d;
    while (panel_.receive(d, 0ms)) {
        // a late answer to an earlier key
    }
    const auto t0 = Clock::now();
    keySender_.send(kKeyPort, Bytes{'r'});
    if (!panel_.receive(d, 1s)) {
        return -1;
    }
    if (std::string(d.begin(), d.end()) != "----") {
        fail("a reset key answered with \"" + std::string(d.begin(), d.end()) + "\"");
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int OneCpuFlood::run(const std::string& program) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        fail("no CPU affinity");
        return 1;
    }
    if (cpu_ < 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            cpu_ = CPU_ISSET(c, &allowed) ? c : cpu_;
        }
    }
    std::printf("one CPU: the lock on CPU %d alone, %d s of status requests from %d threads\n",
                cpu_, seconds_, kSenders);
    // The tool keeps off the lock's CPU where it can, so that the flood runs
    // at full speed whatever the lock does.
    cpu_set_t others = allowed;
    CPU_CLR(cpu_, &others);
    if (CPU_COUNT(&others) > 0) {
        sched_setaffinity(0, sizeof others, &others);
    }
    if (!monitor_.ok() || !peer_.ok() || !panel_.ok() || !keySender_.ok() || !eli_.ok()) {
        fail("cannot bind the peer (60001), monitoring (60421) or display (9001) port");
        return 1;
    }
    // As on the target, nothing rescues a thread that the lock's real-time
    // threads starve: throttling off where root can, restored on every path.
    support::RtThrottlingOff throttlingOff(seconds_ + 300);
    std::printf("  real-time throttling: %s\n", throttlingOff.active()
                                                    ? "off (sched_rt_runtime_us -1)"
                                                    : "as it was (cannot be switched)");
    lock_.pinTo(cpu_);
    if (!lock_.start(program) || !monitor_.waitRunning(60s) || !peer_.waitBeyond(1, 10s)) {
        fail("the lock did not come up (RUNNING and two status messages)");
        return 1;
    }
    std::vector<double> idle, flooded;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(resetKey());
        std::this_thread::sleep_for(50ms);
    }

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&] {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(kEliPort);
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            uint16_t counter = 0;
            Bytes request = peer::fragmentMessage(peer::statusRequest(0), 0, 1, counter)[0];
            iovec iov{request.data(), request.size()};
            std::vector<mmsghdr> batch(kBatch);
            for (auto& m : batch) {
                m.msg_hdr = msghdr{};
                m.msg_hdr.msg_iov = &iov;
                m.msg_hdr.msg_iovlen = 1;
            }
            while (!stop) {
                int n = sendmmsg(fd, batch.data(), kBatch, 0);
                sent += n > 0 ? static_cast<uint64_t>(n) : 0;
            }
            close(fd);
        });
    }
    std::this_thread::sleep_for(500ms);  // the receive buffer is full from here on
    const uint64_t answersBefore = peer_.count();
    const uint64_t sentBefore = sent;
    const uint64_t dropsBefore = udpDrops(kEliPort);
    const auto runBefore = fifoRunNs();
    const auto t0 = Clock::now();
    int lost = 0;
    while (Clock::now() - t0 < std::chrono::seconds(seconds_)) {
        const auto next = Clock::now() + 250ms;
        double ms = resetKey();
        if (ms < 0) {
            ++lost;
        } else {
            flooded.push_back(ms);
        }
        std::this_thread::sleep_until(next);
    }
    const double s = seconds(Clock::now() - t0);
    const auto runAfter = fifoRunNs();
    const uint64_t answers = peer_.count() - answersBefore;
    const uint64_t flood = sent - sentBefore;
    const uint64_t drops = udpDrops(kEliPort) - dropsBefore;
    stop = true;
    for (auto& t : senders) {
        t.join();
    }

    uint64_t fifoNs = 0, busiestNs = 0;
    for (const auto& t : runAfter) {
        auto b = runBefore.find(t.first);
        uint64_t ns = t.second - (b == runBefore.end() ? 0 : b->second);
        fifoNs += ns;
        busiestNs = std::max(busiestNs, ns);
    }
    auto maxOf = [](std::vector<double> v) {
        return v.empty() ? -1 : *std::max_element(v.begin(), v.end());
    };
    auto medianOf = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? -1 : v[v.size() / 2];
    };
    std::printf("  idle: %zu reset keys, median %.2f ms, longest %.2f ms\n", idle.size(),
                medianOf(idle), maxOf(idle));
    std::printf(
        "  flood: %.0f datagrams/s sent, %.0f dropped by the kernel, %.0f answers/s to the peer\n",
        static_cast<double>(flood) / s, static_cast<double>(drops) / s,
        static_cast<double>(answers) / s);
    std::printf("  during it: %zu of %zu reset keys answered, median %.2f ms, longest %.2f ms\n",
                flooded.size(), flooded.size() + static_cast<size_t>(lost), medianOf(flooded),
                maxOf(flooded));
    const double share = static_cast<double>(fifoNs) / (s * 1e9);
    if (runAfter.empty()) {
        std::printf(
            "  no thread of the lock runs under SCHED_FIFO (no real-time rights): the "
            "CPU share is not checked\n");
    } else {
        std::printf(
            "  the lock's %zu SCHED_FIFO threads had %.0f%% of the CPU, the busiest %.0f%%\n",
            runAfter.size(), 100 * share, 100 * static_cast<double>(busiestNs) / (s * 1e9));
        if (share > kFifoShareBound) {
            fail(
                "the real-time threads kept the CPU (what is left only comes from the "
                "kernel's throttling)");
        }
    }
    if (lost > 0 ||
        maxOf(flooded) > std::chrono::duration<double, std::milli>(kFloodKeyBound).count()) {
        fail("a reset key during the flood was not answered within " +
             std::to_string(kFloodKeyBound.count()) + " ms");
    }
    if (answers == 0) {
        fail("the peer got no answer during the flood");
    }
    // Afterwards: the queue drains, a status request and a key are answered.
    std::this_thread::sleep_for(1s);
    uint16_t counter = 0;
    const uint64_t before = peer_.count();
    eli_.send(kEliPort, peer::fragmentMessage(peer::statusRequest(0), 0, 1, counter)[0]);
    if (!peer_.waitBeyond(before, 10s) || resetKey() < 0 || !lock_.running()) {
        fail("the lock does not answer after the flood");
    }
    if (lock_.sanitizerReport()) {
        fail("a sanitizer report on the lock's console");
    }
    sched_setaffinity(0, sizeof allowed, &allowed);
    if (failed_) {
        std::printf("the lock's last console output:\n%s\n", lock_.tail().c_str());
        return 1;
    }
    std::printf("  every check held\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
    }
    Options o;
    std::string error;
    // Reads one whole-number option into `out`; false with `error` set.
    auto number = [&error](const std::string& option, const std::string& text, uint64_t min,
                           uint64_t max, const char* unit, auto& out) {
        auto n = tools::parseWholeNumber(text, option, min, max, unit, error);
        if (n) {
            out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
        }
        return n.has_value();
    };
    bool ok = true;
    for (int i = 1; i < argc && ok; ++i) {
        const std::string a = argv[i];
        const std::string value = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--one-cpu-only") {
            o.oneCpuOnly = true;
            continue;
        }
        ++i;
        if (a == "--program") {
            o.program = value;
        } else if (a == "--datagrams") {
            ok = number(a, value, 1, 100000000, "datagrams", o.datagrams);
        } else if (a == "--keys") {
            ok = number(a, value, 0, 100000000, "keys", o.keys);
        } else if (a == "--seed") {
            ok = number(a, value, 0, UINT64_MAX, "", o.seed);
        } else if (a == "--max-seconds") {
            ok = number(a, value, 1, 86400, "seconds", o.maxSeconds);
        } else if (a == "--slack-mib") {
            ok = number(a, value, 0, 65536, "MiB", o.slackMiB);
        } else if (a == "--one-cpu-seconds") {
            ok = number(a, value, 0, 3600, "seconds", o.oneCpuSeconds);
        } else if (a == "--cpu") {
            ok = number(a, value, 0, 4095, "", o.oneCpu);
        } else {
            error = tools::unknownOption(a);
            ok = false;
        }
    }
    if (ok && o.program.empty()) {
        error = "--program needs the path of the pdTumblerix to flood";
        ok = false;
    }
    if (!ok) {
        std::fprintf(stderr, "tumblerix-flood: %s\n", error.c_str());
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int result = o.oneCpuOnly ? 0 : Flood(o).run();
    if (o.oneCpuSeconds > 0) {
        result |= OneCpuFlood(o.oneCpuSeconds, o.oneCpu).run(o.program);
    }
    return result;
}
