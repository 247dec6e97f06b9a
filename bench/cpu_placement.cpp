// CPUs ranked by how idle they were over a short look at /proc/stat.
#include "cpu_placement.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace bench {

namespace {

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

// The CPUs this process may use, idlest first.
std::vector<int> rankByIdleness() {
    std::vector<std::pair<long long, long long>> before = cpuTimes();
    usleep(300000);
    std::vector<std::pair<long long, long long>> after = cpuTimes();
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return {};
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
    std::vector<int> cpus;
    for (const auto& r : ranked) {
        cpus.push_back(r.second);
    }
    return cpus;
}

}  // namespace

void pinTo(int cpu) {
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
}

Placement pinToIdlestCpus() {
    const std::vector<int> ranked = rankByIdleness();
    if (ranked.empty()) {
        return {};
    }
    Placement p;
    p.peer = ranked.size() > 1 ? ranked[1] : -1;
    p.flood = ranked.size() > 2 ? ranked[2] : p.peer;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(ranked[0], &one);
    p.lock = sched_setaffinity(0, sizeof one, &one) == 0 ? ranked[0] : -1;
    return p;
}

std::string describe(const Placement& p) {
    if (p.lock < 0) {
        return "programs on any CPU";
    }
    return "every program on CPU " + std::to_string(p.lock) +
           ", the peer and the flooded lock's panel on CPU " + std::to_string(p.peer) +
           ", the flood from elsewhere on CPU " + std::to_string(p.flood);
}

}  // namespace bench
