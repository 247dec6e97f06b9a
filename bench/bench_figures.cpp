// The table of the benchmark run, one line a row.
#include "bench_figures.h"

#include "eli_load.h"

namespace bench {

namespace {

// Every row's fields; the makers below fill them for each kind of goal.
Row row(const std::string& name, const std::string& unit, Goal kind, double goal,
        const std::string& baselineName, const std::string& value, const std::string& baseline,
        double divisor = 1) {
    Row r;
    r.figure.name = name;
    r.figure.unit = unit;
    r.figure.kind = kind;
    r.figure.goal = goal;
    r.figure.baselineName = baselineName;
    r.figure.note = "not measured yet";
    r.value = value;
    r.baseline = baseline;
    r.divisor = divisor;
    return r;
}

// Against a baseline measured in the same round: held to `goal` times it,
// or only reported for a goal of 0.
Row ratio(const std::string& name, const std::string& baselineName, double goal,
          const std::string& value, const std::string& baseline, const std::string& unit = "us") {
    return row(name, unit, goal > 0 ? Goal::Ratio : Goal::Report, goal, baselineName, value,
               baseline);
}

// An in-process figure (nanoseconds per operation) against its floor, in µs.
Row inproc(const std::string& name, const std::string& baselineName, double goal,
           const std::string& value, const std::string& baseline) {
    return row(name, "us", goal > 0 ? Goal::Ratio : Goal::Report, goal, baselineName, value,
               baseline, 1000);
}

// Held to `goal` in `unit` itself.
Row atMost(const std::string& name, const std::string& unit, double goal,
           const std::string& value) {
    return row(name, unit, Goal::AtMost, goal, "", value, "");
}

const char kResolving[] = "echo resolving localhost";
const char kPlain[] = "echo not resolving";
const char kHandoff[] = "echo resolving, answering from a second thread";
const char kIdle[] = "the same lock without the flood, p99";
const char kLargest[] =
    "327515-byte ELI message: send path (fragment, send on VC 1), receive, "
    "reassemble";
const char kPingPong[] = "message queue ping-pong of one `ILI_Message`, per round trip";
const char kLogLine[] = "container-level log line to monitoring (console copy to /dev/null)";

}  // namespace

std::vector<Row> benchRows(int keysPerRound) {
    const Row rate =
        row("`pdTumblerix` answers per second to a peer at full rate (status "
            "requests, " +
                std::to_string(kInFlight) + " in flight, the peer on another CPU)",
            "/s", Goal::RatioAtLeast, 0.8, "native echo of each request with a status message",
            "pdTumblerix answers/s", "tumblerix-bench-echo --eli answers/s");
    return {
        // Key-to-display latency.
        ratio("`Tumblerix` key-to-display p50", kResolving, 1.15, "Tumblerix p50",
              "tumblerix-bench-echo --resolve p50"),
        ratio("`Tumblerix` key-to-display p99", kResolving, 1.15, "Tumblerix p99",
              "tumblerix-bench-echo --resolve p99"),
        ratio("`Tumblerix` key-to-display p50", kPlain, 0, "Tumblerix p50",
              "tumblerix-bench-echo p50"),
        ratio("`pdTumblerix` key-to-display p50", kResolving, 1.3, "pdTumblerix p50",
              "tumblerix-bench-echo --resolve p50"),
        ratio("`pdTumblerix` key-to-display p99", kResolving, 1.3, "pdTumblerix p99",
              "tumblerix-bench-echo --resolve p99"),
        ratio("`pdTumblerix` key-to-display p50", kPlain, 0, "pdTumblerix p50",
              "tumblerix-bench-echo p50"),
        ratio("`pdTumblerix` key-to-display p50", kHandoff, 0, "pdTumblerix p50",
              "tumblerix-bench-echo --handoff p50"),
        ratio("`pdTumblerix` key-to-display p99", kHandoff, 0, "pdTumblerix p99",
              "tumblerix-bench-echo --handoff p99"),
        ratio("echo resolving localhost, p50", kPlain, 0, "tumblerix-bench-echo --resolve p50",
              "tumblerix-bench-echo p50"),
        ratio("echo answering from a second thread, p50", kResolving, 0,
              "tumblerix-bench-echo --handoff p50", "tumblerix-bench-echo --resolve p50"),
        // The peer at full rate (higher is better).
        rate,
        // Keys while port 60000 is flooded with status requests, from the
        // lock's CPU and from another one, against the same lock's idle p99.
        ratio("`pdTumblerix` key-to-display p99, port 60000 flooded from the lock's CPU", kIdle,
              2.0, "flooded from its CPU p99", "idle p99"),
        ratio("`pdTumblerix` key-to-display worst, port 60000 flooded from the lock's CPU", kIdle,
              2.0, "flooded from its CPU worst", "idle p99"),
        atMost("`pdTumblerix` keys unanswered, port 60000 flooded from the lock's CPU", "", 0,
               "flooded from its CPU lost"),
        ratio("`pdTumblerix` key-to-display p99, port 60000 flooded from another CPU", kIdle, 2.0,
              "flooded from another CPU p99", "idle p99"),
        ratio("`pdTumblerix` key-to-display worst, port 60000 flooded from another CPU", kIdle, 2.0,
              "flooded from another CPU worst", "idle p99"),
        atMost("`pdTumblerix` keys unanswered, port 60000 flooded from another CPU", "", 0,
               "flooded from another CPU lost"),
        // In-process figures, by the names tumblerix-bench-inproc gives
        // their two sides.
        inproc(kLargest, "the same datagrams sent and received raw", 1.2, "eli_message",
               "eli_message_raw"),
        inproc(kLargest, "the same, raw, with one copy of the message on each side", 0,
               "eli_message", "eli_message_raw_copies"),
        inproc("`reassemble` of the five fragments of 327515 bytes",
               "`memcpy` of the same bytes into one buffer", 1.5, "reassemble_five", "memcpy_five"),
        inproc(kPingPong, "two bare POSIX semaphores", 1.5, "queue_pingpong", "semaphore_pingpong"),
        inproc(kPingPong, "bare semaphores taken in the queue's order (count posted under access)",
               0, "queue_pingpong", "semaphore_pingpong_queue_order"),
        inproc(kLogLine, "`snprintf` of the line and one `sendto`", 1.3, "log_line",
               "log_line_floor"),
        inproc(kLogLine, "`snprintf`, one `sendto` and one console `write`", 0, "log_line",
               "log_line_floor_console"),
        atMost("heap allocations per queue send and receive", "", 0, "allocs_queue"),
        atMost("heap allocations per reassembled BEGIN-END message", "", 1, "allocs_begin_end"),
        // pdTumblerix's start-up and memory.
        atMost("`pdTumblerix` start-up, exec to \"Listening for the control panel...\" (with its "
               "0.2 ms pause)",
               "ms", 20, "start-up ms"),
        atMost("`pdTumblerix` resident memory after start-up", "MiB", 8,
               "pdTumblerix resident MiB at start"),
        atMost("`pdTumblerix` resident memory after " + std::to_string(keysPerRound) + " more keys",
               "MiB", 8, "pdTumblerix resident MiB after the keys"),
        atMost("`pdTumblerix` resident memory growth over those keys", "KiB", 0,
               "pdTumblerix resident KiB grown over the keys"),
        // The worst that hostile datagrams can make reassembly hold, against
        // what it may hold by design.
        ratio("`pdTumblerix` resident memory growth, every reassembly slot sent all 327515 "
              "bytes of a message that never ends",
              "reassembly budget and the one message handed on", 1.0, "hostile MiB grown",
              "reassembly bound MiB", "MiB"),
    };
}

void addRound(std::vector<Row>& rows, const Measurements& round) {
    for (Row& r : rows) {
        auto value = round.find(r.value);
        auto baseline = r.baseline.empty() ? round.end() : round.find(r.baseline);
        if (value == round.end() || (!r.baseline.empty() && baseline == round.end())) {
            continue;
        }
        r.figure.values.push_back(value->second / r.divisor);
        if (!r.baseline.empty()) {
            r.figure.baseline.push_back(baseline->second / r.divisor);
        }
    }
}

std::vector<Figure> figures(const std::vector<Row>& rows) {
    std::vector<Figure> all;
    for (const Row& r : rows) {
        all.push_back(r.figure);
    }
    return all;
}

}  // namespace bench
