// Key-to-display timing of the measured programs (the locks and the echoes
// that are their floors): each program with the panel probe that times it,
// started in a network namespace of its own and timed key by key beside the
// others, so that all of them meet the same machine load.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"
#include "panel_probe.h"

namespace bench {

// Keys sent to every program before the timed ones; a multiple of 5, so the
// entry is clear afterwards.
constexpr int kWarmUpKeys = 500;

// One measured program (a lock or an echo) and the panel that times it.
struct Station {
    std::string path;
    std::string argument;  // at most one; empty: none
    bool lock = false;     // a lock answers with the entry, an echo with any 4 bytes
    support::ChildProcess program;
    PanelProbe panel;
    std::vector<double> samples;  // µs, one per timed key
    int lost = 0;
    int wrong = 0;
    long rssStartKiB = -1;
    long rssEndKiB = -1;
    bool ready = false;

    Station(std::string p, std::string a, bool l)
        : path(std::move(p)), argument(std::move(a)), lock(l) {}
    bool ok() const { return ready && lost == 0 && wrong == 0; }
    double p50() const { return percentile(samples, 0.50); }
    double p99() const { return percentile(samples, 0.99); }
    double worst() const { return percentile(samples, 1.0); }
    // "pdTumblerix", "tumblerix-bench-echo --resolve": the program's name
    // and its argument.
    std::string label() const;
    // Clears the samples and counts of an earlier measure.
    void clearSamples();
};

// Starts the program with its argument, if any.
bool startProgram(support::ChildProcess& program, const std::string& path,
                  const std::string& argument);

// Opens the station's panel and starts its program with the console to
// /dev/null, in the network namespace of the moment; true once it answers
// keys (a line on standard error when not).
bool start(Station& s);

// Warms up and then times `keys` keys on every ready station, one station
// after the other for every key; notes their memory afterwards.
void measure(const std::vector<Station*>& stations, int keys);

// Every station in a network namespace of its own, measured side by side;
// one after the other where namespaces cannot be made. Every program has
// been killed on return.
void runStations(const std::vector<Station*>& stations, int keys);

}  // namespace bench
