// The stations' start, warm-up and key-by-key timing.
#include "key_timing.h"

#include <cstdio>

#include "private_network.h"

namespace bench {

namespace {

constexpr int kReadyTimeoutMs = 10000;

// Sends `keys` keys to each station, one station after the other for every
// key (starting with a different station each time), so that all of them
// meet the same machine load; records them when `record` is set.
void timeKeys(const std::vector<Station*>& stations, int keys, bool record) {
    for (int n = 1; n <= keys; ++n) {
        for (size_t i = 0; i < stations.size(); ++i) {
            // Since n starts at 1, three stations are visited as 1, 2, 0 for the first key and 2,
            // 0, 1 for the second. With no stations the inner loop never runs, so the modulo never
            // divides by zero.
            Station& s = *stations[(i + static_cast<size_t>(n)) % stations.size()];
            bool wrong = false;
            double us = s.panel.keyToDisplayUs(n, s.lock, &wrong);
            if (!record) {
                continue;
            }
            // A negative time means no answer came. It is counted but adds no sample, so the
            // percentiles cover answered keys only; a wrong answer still adds its time.
            if (us < 0) {
                ++s.lost;
                continue;
            }
            s.samples.push_back(us);
            s.wrong += wrong ? 1 : 0;
        }
    }
}

}  // namespace

std::string Station::label() const {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is kept.
    return path.substr(path.rfind('/') + 1) + (argument.empty() ? "" : " " + argument);
}

// measure appends to these, so a second measure without this call mixes both runs.
void Station::clearSamples() {
    samples.clear();
    lost = 0;
    wrong = 0;
}

bool startProgram(support::ChildProcess& program, const std::string& path,
                  const std::string& argument) {
    return program.start(
        path, argument.empty() ? std::vector<std::string>{} : std::vector<std::string>{argument});
}

bool start(Station& s) {
    s.program.consoleToNull();
    // The panel opens first so that the display port is bound before the program can send an
    // answer; a failed step skips those after it.
    s.ready = s.panel.open() && startProgram(s.program, s.path, s.argument) &&
              s.panel.waitReady(kReadyTimeoutMs);
    if (!s.ready) {
        std::fprintf(stderr, "tumblerix-bench: %s %s does not answer keys\n", s.path.c_str(),
                     s.argument.c_str());
    }
    s.rssStartKiB = s.program.residentKiB();
    return s.ready;
}

void measure(const std::vector<Station*>& stations, int keys) {
    std::vector<Station*> ready;
    for (Station* s : stations) {
        if (s->ready) {
            ready.push_back(s);
        }
    }
    // Key numbers restart at 1 for the timed pass, which matches the expected texts only because
    // the warm-up leaves the entry clear.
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

void runStations(const std::vector<Station*>& stations, int keys) {
    bool sideBySide = true;
    for (Station* s : stations) {
        // The namespace is entered before start, because the panel's sockets and the child belong
        // to the one current at their creation. After one failure no further station is tried.
        sideBySide = sideBySide && support::enterPrivateNetwork();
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
            // Stops the instance the first loop may have started; start then opens the panel anew.
            s->program.kill();
            if (start(*s)) {
                measure({s}, keys);
            }
            // Frees the fixed ports for the next station.
            s->program.kill();
        }
    }
    for (Station* s : stations) {
        s->program.kill();
    }
}

}  // namespace bench
