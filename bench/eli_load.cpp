// The peer at full rate in a child process of its own, and the flooded keys
// beside the toolkit's status-request flood.
#include "eli_load.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "bench_clock.h"
#include "bench_data.h"
#include "child_process.h"
#include "eli_codec.h"
#include "key_timing.h"
#include "private_network.h"
#include "status_flood.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

namespace bench {

namespace {

// The peer's side of the full rate, in the child: status requests to
// 127.0.0.1:60000 with kInFlight of them always unanswered, answers taken
// on 60001, for `seconds` after a warm-up. Answers per second, or -1 when
// the program at 60000 never answered (a lock answers once its PD is up).
double askAtFullRate(double seconds) {
    const support::UdpEndpoint peer(support::kPeerPort);
    uint16_t counter = 0;
    const support::Bytes request =
        support::fragmentMessage(support::statusRequest(0), 0, 1, counter)[0];
    auto ask = [&](int n) {
        for (int i = 0; i < n; ++i) {
            peer.sendTo(support::kPdPort, request);
        }
    };
    uint8_t answer[512];
    // Up: one request answered; then nothing left over from the start-up.
    bool up = false;
    for (int i = 0; i < 100 && !up && peer.ok(); ++i) {
        ask(1);
        pollfd p{peer.fd(), POLLIN, 0};
        up = poll(&p, 1, 100) > 0;
    }
    usleep(200000);
    // Answers are taken without waiting, as fast as they come.
    while (recv(peer.fd(), answer, sizeof answer, MSG_DONTWAIT) >= 0) {
    }
    if (!up) {
        return -1;
    }
    ask(kInFlight);
    const int64_t warm = nowNs() + 300000000;
    const int64_t end = warm + static_cast<int64_t>(seconds * 1e9);
    long answers = 0;
    for (int64_t now = nowNs(); now < end; now = nowNs()) {
        pollfd p{peer.fd(), POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) {
            ask(kInFlight);  // lost on the way: in flight again
            continue;
        }
        while (recv(peer.fd(), answer, sizeof answer, MSG_DONTWAIT) >= 0) {
            answers += now >= warm ? 1 : 0;
            ask(1);
        }
    }
    return static_cast<double>(answers) / seconds;
}

// askAtFullRate in a child process on `cpu`, its figure passed back
// through a pipe.
double answersPerSecond(int cpu, double seconds) {
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        pinTo(cpu);
        const double rate = askAtFullRate(seconds);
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

// The flooded keys of one flood from `cpu`, measured on the running `lock`.
FloodedKeys::Flooded keysUnderFlood(Station& lock, int keys, int cpu, const char* what, int round) {
    lock.clearSamples();
    support::StatusFlood flood(1, cpu);
    measure({&lock}, keys);
    flood.stop();
    FloodedKeys::Flooded f;
    f.p99 = lock.samples.empty() ? -1 : lock.p99();
    f.worst = lock.samples.empty() ? -1 : lock.worst();
    f.lost = lock.lost;
    addKeySamples(what, round, lock.samples);
    std::fprintf(stderr, "  %-60s p99 %7.1f us  worst %8.1f us  %d lost\n", what, f.p99, f.worst,
                 f.lost);
    return f;
}

}  // namespace

double peerRate(const std::string& path, const std::string& argument, int peerCpu) {
    support::enterPrivateNetwork();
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

FloodedKeys floodedKeys(const std::string& pdTumblerix, int round, int keys, const Placement& p) {
    FloodedKeys result;
    support::enterPrivateNetwork();
    Station lock(pdTumblerix, "", true);
    if (!start(lock)) {
        return result;
    }
    pinTo(p.peer);
    measure({&lock}, keys);
    result.idleP99 = lock.ok() ? lock.p99() : -1;
    addKeySamples("pdTumblerix idle, flood run", round, lock.samples);
    result.sameCpu = keysUnderFlood(lock, keys, p.lock, "pdTumblerix flooded from its CPU", round);
    result.otherCpu =
        keysUnderFlood(lock, keys, p.flood, "pdTumblerix flooded from another CPU", round);
    pinTo(p.lock);
    std::fprintf(stderr, "  %-60s p99 %7.1f us\n", "pdTumblerix idle", result.idleP99);
    lock.program.kill();
    return result;
}

}  // namespace bench
