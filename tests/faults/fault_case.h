// One run of a lock with one platform call made to fail, and the class of
// what the lock did: the fault matrix and the fault cases of the test suite
// are made of these.
//
// A run starts the lock with the fault-injection library preloaded and the
// failure it is given (TUMBLERIX_FAULTS), plays the panel and the peer the
// whole time (a key to 9000 every 100 ms, the reset unless told, for pdTumblerix a status
// request to 60000 every 100 ms), and watches:
//   - the answers: display texts on 9001, status messages on 60001, by the
//     time their request was sent;
//   - the console, read to its end by a thread of its own: lines, bells,
//     the "console: <n> lines lost" counts, the last lines;
//   - monitoring datagrams on 60421;
//   - the lock's CPU time from /proc/<pid>/stat, every 100 ms;
//   - how it ended, and which failures the library made (its log).
// The failure lasts from `failFrom` to `failUntil` (the rule says when; the
// run only needs to know). Every run lasts `runFor` at most, and ends early
// once the lock has ended or has spun for long enough to tell.
//
// A run binds the fixed ports: each takes a network namespace of its own
// (the matrix forks one per run) or the fixed ports' lock (a test).
//
// Real-time threads: the lock runs with the rights it is given. As root its
// runtime threads are SCHED_FIFO, and a real-time thread that spins would
// take a processor for good where the kernel does not throttle: each run
// limits its real-time CPU time without a blocking call to 1 s
// (RLIMIT_RTTIME), so such a spin ends the lock with SIGXCPU, which the
// class below reads as a spin.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace faults {

enum class Lock { pd, standalone };

struct Case {
    Lock lock = Lock::pd;
    std::string call;   // the function that fails
    std::string error;  // as TUMBLERIX_FAULTS names it
    std::string rule;   // the whole TUMBLERIX_FAULTS
    std::chrono::milliseconds failFrom{0}, failUntil{0};
    std::chrono::milliseconds runFor{6000};
    std::string keys = "r";  // the keys sent, one a tick, round and round
};

// What a run saw, in the windows that the class reads.
struct Observation {
    bool started = false;  // the program could be started at all
    // Requests sent and answered while the failure lasted and after it
    // stopped (from half a second after failUntil to the end of the run).
    int keysSentDuring = 0, keysAnsweredDuring = 0;
    int keysSentAfter = 0, keysAnsweredAfter = 0;
    int statusSentDuring = 0, statusAnsweredDuring = 0;
    int statusSentAfter = 0, statusAnsweredAfter = 0;
    int resetsAnswered = 0;  // every "----" on the display
    // The console.
    uint64_t lines = 0, bells = 0, bytes = 0;
    uint64_t linesLostCounted = 0;         // the sum of every "console: <n> lines lost"
    uint64_t mostLinesInASecond = 0;       // console lines, after the first second of the failure
    uint64_t mostMonitoringInASecond = 0;  // monitoring datagrams, the same
    std::vector<std::string> lastLines;    // the last few, oldest first
    std::string namingLine;                // the first line naming the failed call
    // The process.
    double cpuSeconds = 0;        // all of the run
    double mostCpuInASecond = 0;  // the busiest second, in CPU-seconds
    bool ended = false;
    int exitStatus = -1;  // when it exited
    int signal = 0;       // when a signal ended it
    double endedAt = 0;   // seconds from the start
    // The library's log: failures made.
    int failuresMade = 0;
};

enum class Outcome {
    // What the rule allows.
    wentOn,       // reported the failure and served all the time
    servedAgain,  // served less while the failure lasted, fully once it stopped
    endedNaming,  // ended with status 1, a line near the end naming the call
    notReached,   // the call was never made in that window: nothing failed
    // Faults.
    spin,          // the CPU taken with no progress
    hang,          // runs and answers nothing once the failure has stopped
    silentStop,    // runs and has stopped serving keys or the peer for good
    flood,         // lines or monitoring datagrams without bound
    lostCount,     // console lines gone and not counted
    endedUnnamed,  // ended with status 1 with no line naming the call
    crashed,       // ended otherwise (a signal, another status)
};

const char* name(Outcome outcome);
bool isFault(Outcome outcome);

// Where the programs and the library are (the tests' environment, or the
// matrix's arguments).
struct Paths {
    std::string pdTumblerix;
    std::string tumblerix;
    std::string library;
};

Observation run(const Case& c, const Paths& paths);
// The class, and a short reason for a report.
Outcome classify(const Case& c, const Observation& o, std::string* why = nullptr);

// The names under which a lock's lines name each call, beside the call's own
// name ("Bind failed" names bind).
bool namesCall(const std::string& line, const std::string& call);

}  // namespace faults
