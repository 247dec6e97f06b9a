// The lock alone on one CPU under a flood of valid status requests.
#include "one_cpu_flood.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "flood_session.h"
#include "eli_codec.h"
#include "rt_throttling.h"
#include "status_flood.h"

namespace flood {

namespace {

using namespace std::chrono_literals;

uint64_t eliDrops() {
    return support::udpSocketState(support::kPdPort).value_or(support::UdpSocketState{}).drops;
}

constexpr auto kFloodKeyBound = 200ms;  // a few ms is normal
constexpr double kFifoShareBound = 0.9;
constexpr int kSenders = 2;

double maxOf(const std::vector<double>& v) {
    return v.empty() ? -1 : *std::max_element(v.begin(), v.end());
}

double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// What the flood's seconds showed.
struct Flooded {
    std::vector<double> keys;  // milliseconds of each reset key answered
    int lost = 0;              // reset keys not answered
    double seconds = 0;
    uint64_t sent = 0, drops = 0, answers = 0;
    uint64_t fifoNs = 0, busiestNs = 0;  // CPU time of the SCHED_FIFO threads, all and busiest
    size_t fifoThreads = 0;
};

class OneCpuFlood {
  public:
    OneCpuFlood(int seconds, int cpu) : seconds_(seconds), cpu_(cpu) {}
    // Exit status as oneCpuFlood.
    int run(const std::string& program);

  private:
    // The lock's CPU chosen (the last allowed unless given), the tool kept
    // off it, the ports bound. False, with the failure noted, when not.
    bool prepare(const cpu_set_t& allowed);
    bool startLock(const std::string& program);
    // Run time (ns) of each of the lock's threads that runs under SCHED_FIFO.
    std::map<std::string, uint64_t> fifoRunNs() const;
    // One reset key and its answer: milliseconds, or -1 when none came.
    double resetKey();
    // The flood's seconds, a reset key every 250 ms, measured.
    Flooded flood();
    // Prints the figures and checks them against their bounds.
    void judge(const std::vector<double>& idle, const Flooded& f);
    // Afterwards: the queue drains, a status request and a key are answered.
    void afterwards();
    void fail(const std::string& why) {
        failed_ = true;
        std::printf("FAILED: %s\n", why.c_str());
    }
    // True while the lock runs; when it does not, says how it ended on
    // stderr.
    bool lockRuns() {
        if (lock_.running()) {
            return true;
        }
        std::fprintf(stderr, "the lock ended: %s\n", lock_.endedHow().c_str());
        return false;
    }

    int seconds_;
    int cpu_;
    bool failed_ = false;
    support::DatagramRecorder monitor_{support::kMonitoringPort, listening({kRunningLine})};
    support::DatagramRecorder peer_{support::kPeerPort, listening()};
    support::UdpEndpoint panel_{support::kDisplayPort, kListenerBuffer};
    support::UdpEndpoint keySender_{0, kListenerBuffer};
    support::UdpEndpoint eli_{0, kListenerBuffer};
    support::ChildProcess lock_;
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
    keySender_.sendTo(support::kKeyPort, Bytes{'r'});
    if (!panel_.receive(d, 1s)) {
        return -1;
    }
    if (std::string(d.begin(), d.end()) != "----") {
        fail("a reset key answered with \"" + std::string(d.begin(), d.end()) + "\"");
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool OneCpuFlood::prepare(const cpu_set_t& allowed) {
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
        return false;
    }
    return true;
}

bool OneCpuFlood::startLock(const std::string& program) {
    lock_.consoleInBackground();
    lock_.pinTo(cpu_);
    if (!lock_.start(program) || !monitor_.waitForMark(kRunningLine, 60s) ||
        !peer_.waitForCount(2, 10s)) {
        fail("the lock did not come up (RUNNING and two status messages)");
        return false;
    }
    return true;
}

Flooded OneCpuFlood::flood() {
    Flooded f;
    support::StatusFlood senders(kSenders);
    std::this_thread::sleep_for(500ms);  // the receive buffer is full from here on
    const uint64_t answersBefore = peer_.size();
    const uint64_t sentBefore = senders.sent();
    const uint64_t dropsBefore = eliDrops();
    const auto runBefore = fifoRunNs();
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(seconds_)) {
        const auto next = Clock::now() + 250ms;
        const double ms = resetKey();
        if (ms < 0) {
            ++f.lost;
        } else {
            f.keys.push_back(ms);
        }
        std::this_thread::sleep_until(next);
    }
    f.seconds = seconds(Clock::now() - t0);
    const auto runAfter = fifoRunNs();
    f.answers = peer_.size() - answersBefore;
    f.sent = senders.sent() - sentBefore;
    f.drops = eliDrops() - dropsBefore;
    senders.stop();
    for (const auto& t : runAfter) {
        auto b = runBefore.find(t.first);
        const uint64_t ns = t.second - (b == runBefore.end() ? 0 : b->second);
        f.fifoNs += ns;
        f.busiestNs = std::max(f.busiestNs, ns);
    }
    f.fifoThreads = runAfter.size();
    return f;
}

void OneCpuFlood::judge(const std::vector<double>& idle, const Flooded& f) {
    const double s = f.seconds;
    std::printf("  idle: %zu reset keys, median %.2f ms, longest %.2f ms\n", idle.size(),
                medianOf(idle), maxOf(idle));
    std::printf(
        "  flood: %.0f datagrams/s sent, %.0f dropped by the kernel, %.0f answers/s to the peer\n",
        static_cast<double>(f.sent) / s, static_cast<double>(f.drops) / s,
        static_cast<double>(f.answers) / s);
    std::printf("  during it: %zu of %zu reset keys answered, median %.2f ms, longest %.2f ms\n",
                f.keys.size(), f.keys.size() + static_cast<size_t>(f.lost), medianOf(f.keys),
                maxOf(f.keys));
    const double share = static_cast<double>(f.fifoNs) / (s * 1e9);
    if (f.fifoThreads == 0) {
        std::printf(
            "  no thread of the lock runs under SCHED_FIFO (no real-time rights): the "
            "CPU share is not checked\n");
    } else {
        std::printf(
            "  the lock's %zu SCHED_FIFO threads had %.0f%% of the CPU, the busiest %.0f%%\n",
            f.fifoThreads, 100 * share, 100 * static_cast<double>(f.busiestNs) / (s * 1e9));
        if (share > kFifoShareBound) {
            fail(
                "the real-time threads kept the CPU (what is left only comes from the "
                "kernel's throttling)");
        }
    }
    if (f.lost > 0 ||
        maxOf(f.keys) > std::chrono::duration<double, std::milli>(kFloodKeyBound).count()) {
        fail("a reset key during the flood was not answered within " +
             std::to_string(kFloodKeyBound.count()) + " ms");
    }
    if (f.answers == 0) {
        fail("the peer got no answer during the flood");
    }
}

void OneCpuFlood::afterwards() {
    std::this_thread::sleep_for(1s);
    uint16_t counter = 0;
    const uint64_t before = peer_.size();
    eli_.sendTo(support::kPdPort,
                support::fragmentMessage(support::statusRequest(0), 0, 1, counter)[0]);
    if (!peer_.waitForCount(before + 1, 10s) || resetKey() < 0 || !lockRuns()) {
        fail("the lock does not answer after the flood");
    }
    if (lock_.console().sanitizerReport) {
        fail("a sanitizer report on the lock's console");
    }
}

int OneCpuFlood::run(const std::string& program) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        fail("no CPU affinity");
        return 1;
    }
    if (!prepare(allowed)) {
        return 1;
    }
    // As on the target, nothing rescues a thread that the lock's real-time
    // threads starve: throttling off where root can, restored on every path.
    support::RtThrottlingOff throttlingOff(seconds_ + 300);
    std::printf("  real-time throttling: %s\n", throttlingOff.active()
                                                    ? "off (sched_rt_runtime_us -1)"
                                                    : "as it was (cannot be switched)");
    if (!startLock(program)) {
        return 1;
    }
    std::vector<double> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(resetKey());
        std::this_thread::sleep_for(50ms);
    }
    judge(idle, flood());
    afterwards();
    sched_setaffinity(0, sizeof allowed, &allowed);
    if (failed_) {
        std::printf("the lock's last console output:\n%s\n", lock_.console().tail.c_str());
        return 1;
    }
    std::printf("  every check held\n");
    return 0;
}

}  // namespace

int oneCpuFlood(const std::string& program, int seconds, int cpu) {
    return OneCpuFlood(seconds, cpu).run(program);
}

}  // namespace flood
