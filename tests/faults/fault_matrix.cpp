// The fault matrix: both locks with each platform call they make failing
// with each error the system lists for it, once, always (for a while) and at
// random, at start-up and while driven by keys and status requests; one row
// per case with the class of what the lock did (fault_case.h), and an exit
// status of 1 when any row is a fault.
//
//   fault_matrix --pd <pdTumblerix> --standalone <Tumblerix> --library <preload .so>
//                [--all | --short | --finding <name> | --rule pd|standalone <call> <rule>]
//                [--jobs N] [--doc docs/reliability.md [--commit ID]] [--verbose]
//
// --all        every case (make faults)
// --short      each call failing once at its first call, at start-up
// --finding    one of the named cases below, with the outcome it must have
// --rule       one case of your own: the lock, the call and TUMBLERIX_FAULTS
// --doc        writes the table of outcomes into that file, between its
//              "fault matrix" markers, naming the commit it was run at
//
// Each case runs in a network namespace of its own (a forked child that
// unshares its network), so N of them run at once; without the right to
// make one (not root), one at a time on this namespace's ports.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fault_case.h"
#include "private_network.h"

namespace {

using faults::Case;
using faults::Lock;
using faults::Outcome;
using std::chrono::milliseconds;

// The errors the system lists for each call the locks make (POSIX, and
// Linux where it adds one a lock can meet: ENOMEM of poll and select), the
// first the one the short pass uses. Calls with nothing to fail with are
// left out: sched_yield, sigemptyset, pthread_self, inet_ntoa.
const std::vector<std::pair<std::string, std::vector<std::string>>> kErrors = {
    {"pthread_create", {"EAGAIN", "EPERM", "EINVAL"}},
    {"pthread_attr_init", {"ENOMEM"}},
    {"pthread_attr_setstacksize", {"EINVAL"}},
    {"pthread_attr_setschedpolicy", {"EINVAL", "ENOTSUP"}},
    {"pthread_attr_setschedparam", {"EINVAL", "ENOTSUP"}},
    {"pthread_attr_setinheritsched", {"EINVAL", "ENOTSUP"}},
    {"pthread_attr_destroy", {"EINVAL"}},
    {"pthread_setschedparam", {"EPERM", "EINVAL", "ESRCH", "ENOTSUP"}},
    {"pthread_detach", {"EINVAL", "ESRCH"}},
    {"pthread_sigmask", {"EINVAL"}},
    {"sched_get_priority_min", {"EINVAL"}},
    {"sched_get_priority_max", {"EINVAL"}},
    {"sem_init", {"ENOSPC", "EINVAL", "EPERM", "ENOSYS"}},
    {"sem_destroy", {"EINVAL", "EBUSY"}},
    {"sem_wait", {"EINTR", "EINVAL", "EDEADLK"}},
    {"sem_trywait", {"EAGAIN", "EINTR", "EINVAL", "EDEADLK"}},
    {"sem_timedwait", {"ETIMEDOUT", "EINTR", "EINVAL", "EDEADLK"}},
    {"sem_clockwait", {"ETIMEDOUT", "EINTR", "EINVAL", "EDEADLK"}},
    {"sem_post", {"EOVERFLOW", "EINVAL"}},
    {"clock_gettime", {"EINVAL", "EOVERFLOW"}},
    {"clock_getres", {"EINVAL"}},
    {"nanosleep", {"EINTR", "EINVAL"}},
    {"sleep", {"EINTR"}},
    {"timer_create", {"EAGAIN", "EINVAL", "ENOTSUP"}},
    {"timer_settime", {"EINVAL"}},
    {"timer_delete", {"EINVAL"}},
    {"sigaddset", {"EINVAL"}},
    {"sigwaitinfo", {"EINTR", "EINVAL"}},
    {"signal", {"EINVAL"}},
    {"sigaction", {"EINVAL"}},
    {"socket",
     {"EMFILE", "ENFILE", "ENOBUFS", "ENOMEM", "EACCES", "EAFNOSUPPORT", "EPROTONOSUPPORT",
      "EPROTOTYPE"}},
    {"bind",
     {"EADDRINUSE", "EADDRNOTAVAIL", "EACCES", "ENOBUFS", "EINVAL", "EBADF", "ENOTSOCK",
      "EAFNOSUPPORT", "EOPNOTSUPP"}},
    {"sendto",
     {"ENOBUFS", "EAGAIN", "EINTR", "ENOMEM", "EIO", "EMSGSIZE", "EACCES", "EHOSTUNREACH",
      "ENETDOWN", "ENETUNREACH", "ECONNREFUSED", "EBADF"}},
    {"recvfrom",
     {"EINTR", "EAGAIN", "ENOBUFS", "ENOMEM", "EIO", "ECONNREFUSED", "ECONNRESET", "ETIMEDOUT",
      "EBADF", "ENOTSOCK"}},
    {"recv", {"EINTR", "EAGAIN", "ENOBUFS", "ENOMEM", "EIO", "ECONNREFUSED", "EBADF"}},
    {"getsockname", {"ENOBUFS", "EBADF", "ENOTSOCK", "EINVAL"}},
    {"setsockopt", {"ENOBUFS", "ENOMEM", "EINVAL", "ENOPROTOOPT", "EBADF"}},
    {"close", {"EINTR", "EIO", "EBADF"}},
    {"poll", {"EINTR", "EAGAIN", "ENOMEM", "EINVAL"}},
    {"select", {"EINTR", "ENOMEM", "EBADF", "EINVAL"}},
    {"getaddrinfo", {"EAI_AGAIN", "EAI_FAIL", "EAI_MEMORY", "EAI_NONAME", "EMFILE"}},
    {"gethostbyname", {"TRY_AGAIN", "HOST_NOT_FOUND", "NO_RECOVERY", "NO_DATA"}},
    {"inet_aton", {"EINVAL"}},
    {"inet_ntop", {"ENOSPC", "EAFNOSUPPORT"}},
    {"write", {"ENOSPC", "EIO", "EAGAIN", "EINTR", "EPIPE", "EFBIG", "EBADF"}},
    {"isatty", {"ENOTTY", "EBADF"}},
    {"setvbuf", {"EBADF"}},
    {"fwrite", {"ENOSPC", "EIO", "EAGAIN"}},
    {"fflush", {"ENOSPC", "EIO", "EAGAIN"}},
    {"malloc", {"ENOMEM"}},
    {"calloc", {"ENOMEM"}},
    {"sigwait", {"EINVAL", "EINTR"}},
    {"raise", {"EINVAL"}},
    {"pipe", {"EMFILE", "ENFILE"}},
    {"fcntl", {"EBADF", "EINVAL"}},
};

// The calls each lock makes (its dynamic imports, and clock_gettime that
// the C++ library makes for Tumblerix's clock).
const std::vector<std::string> kPdCalls = {"pthread_create",
                                           "pthread_attr_init",
                                           "pthread_attr_setstacksize",
                                           "pthread_attr_setschedpolicy",
                                           "pthread_attr_setschedparam",
                                           "pthread_attr_setinheritsched",
                                           "pthread_attr_destroy",
                                           "pthread_setschedparam",
                                           "pthread_detach",
                                           "pthread_sigmask",
                                           "sched_get_priority_min",
                                           "sched_get_priority_max",
                                           "sem_init",
                                           "sem_destroy",
                                           "sem_wait",
                                           "sem_trywait",
                                           "sem_timedwait",
                                           "sem_clockwait",
                                           "sem_post",
                                           "clock_gettime",
                                           "clock_getres",
                                           "nanosleep",
                                           "sleep",
                                           "timer_create",
                                           "timer_settime",
                                           "timer_delete",
                                           "sigaddset",
                                           "sigwaitinfo",
                                           "signal",
                                           "socket",
                                           "bind",
                                           "sendto",
                                           "recvfrom",
                                           "recv",
                                           "getsockname",
                                           "setsockopt",
                                           "close",
                                           "poll",
                                           "select",
                                           "getaddrinfo",
                                           "gethostbyname",
                                           "inet_aton",
                                           "inet_ntop",
                                           "write",
                                           "isatty",
                                           "setvbuf",
                                           "fwrite",
                                           "malloc",
                                           "calloc",
                                           "sigwait",
                                           "raise"};
const std::vector<std::string> kStandaloneCalls = {
    "clock_gettime", "nanosleep", "sigaction", "socket", "bind",          "sendto",    "recvfrom",
    "getsockname",   "close",     "poll",      "select", "gethostbyname", "inet_ntop", "write",
    "malloc",        "calloc",    "signal",    "pipe",   "fcntl",         "raise"};

const std::vector<std::string>& errorsOf(const std::string& call) {
    for (auto& [name, errors] : kErrors) {
        if (name == call) {
            return errors;
        }
    }
    static const std::vector<std::string> none;
    return none;
}

constexpr milliseconds kDrivenFrom{2000}, kFailFor{2000}, kOnceFor{500};
constexpr int kSites = 8;  // the first calls at start-up failed one by one

// A row of the matrix: the case, and what it is called in the table.
struct Row {
    Case c;
    std::string mode;   // once, always, random
    std::string phase;  // start-up, driven
    // A finding's own check beyond "no fault": empty when none.
    std::function<bool(Outcome, const faults::Observation&, std::string*)> expect;
    std::string title;
};

Case makeCase(Lock lock, const std::string& call, const std::string& error, const std::string& mode,
              const std::string& phase, unsigned seed) {
    Case c;
    c.lock = lock;
    c.call = call;
    c.error = error;
    bool startUp = phase == "start-up";
    c.failFrom = startUp ? milliseconds(0) : kDrivenFrom;
    std::string rule = call + "=" + error;
    std::string from = startUp ? "" : ",from=" + std::to_string(kDrivenFrom.count()) + "ms";
    std::string until = ",until=" + std::to_string((c.failFrom + kFailFor).count()) + "ms";
    if (mode == "once") {
        rule += startUp ? ",nth=1" : ",at=" + std::to_string(kDrivenFrom.count()) + "ms";
        c.failUntil = c.failFrom + kOnceFor;
    } else if (mode == "always") {
        rule += from + until;
        c.failUntil = c.failFrom + kFailFor;
    } else {
        rule += ",random=0.3,seed=" + std::to_string(seed) + from + until;
        c.failUntil = c.failFrom + kFailFor;
    }
    c.rule = rule;
    c.runFor = c.failUntil + milliseconds(2500);
    return c;
}

std::vector<Row> matrix(bool shortPass) {
    std::vector<Row> rows;
    unsigned seed = 1;
    for (Lock lock : {Lock::pd, Lock::standalone}) {
        for (const auto& call : lock == Lock::pd ? kPdCalls : kStandaloneCalls) {
            const auto& errors = errorsOf(call);
            for (const auto& error : errors) {
                for (const char* mode : {"once", "always", "random"}) {
                    for (const char* phase : {"start-up", "driven"}) {
                        if (shortPass &&
                            (std::string(mode) != "once" || std::string(phase) != "start-up" ||
                             error != errors.front())) {
                            continue;
                        }
                        rows.push_back({makeCase(lock, call, error, mode, phase, seed++), mode,
                                        phase, nullptr, ""});
                    }
                }
            }
            // Each of the first calls at start-up is a site of its own (the
            // third semaphore is the timer event handler's, the sixth the
            // module's): each fails once in turn, with the first error.
            for (int nth = 2; !shortPass && nth <= kSites && !errors.empty(); ++nth) {
                Row site{makeCase(lock, call, errors.front(), "once", "start-up", 0), "", "",
                         nullptr, ""};
                std::string once = ",nth=1";
                site.c.rule.replace(site.c.rule.find(once), once.size(),
                                    ",nth=" + std::to_string(nth));
                site.mode = "call " + std::to_string(nth);
                site.phase = "start-up";
                rows.push_back(site);
            }
        }
    }
    return rows;
}

// The cases of the faults found by hand, each with the outcome it must have.
std::vector<Row> findings() {
    using O = faults::Observation;
    auto rule = [](Lock lock, const std::string& call, const std::string& error,
                   const std::string& rule, milliseconds from, milliseconds until,
                   const std::string& title) {
        Row r;
        r.c.lock = lock;
        r.c.call = call;
        r.c.error = error;
        r.c.rule = rule;
        r.c.failFrom = from;
        r.c.failUntil = until;
        r.c.runFor = until + milliseconds(3500);
        r.mode = "finding";
        r.phase = from.count() == 0 ? "start-up" : "driven";
        r.title = title;
        return r;
    };
    std::vector<Row> rows;
    // One failed post must not stop the keys for good.
    rows.push_back(rule(Lock::pd, "sem_post", "EOVERFLOW", "sem_post=EOVERFLOW,at=1500ms",
                        milliseconds(1500), milliseconds(2000), "sem-post-once"));
    // A semaphore of the timer event handler refused: no spin, no flood.
    rows.push_back(rule(Lock::pd, "sem_init", "ENOSPC", "sem_init=ENOSPC,from=#3,until=#5",
                        milliseconds(0), milliseconds(1000), "sem-init-timer"));
    // The key listener's poll failing for two seconds: no spin, keys again after.
    rows.push_back(rule(Lock::pd, "poll", "ENOMEM", "poll=ENOMEM,from=1500ms,until=3500ms",
                        milliseconds(1500), milliseconds(3500), "poll-failing"));
    // The module's semaphores refused: a module that never runs ends the lock.
    Row module = rule(Lock::pd, "sem_init", "ENOSPC", "sem_init=ENOSPC,from=#6,until=#9",
                      milliseconds(0), milliseconds(1000), "sem-init-module");
    module.expect = [](Outcome outcome, const O&, std::string* why) {
        *why = "must end with status 1 naming the call";
        return outcome == Outcome::endedNaming;
    };
    rows.push_back(module);
    // The console on a full disk for two seconds: every lost line counted.
    rows.push_back(rule(Lock::pd, "write", "ENOSPC", "write=ENOSPC,from=1500ms,until=3500ms",
                        milliseconds(1500), milliseconds(3500), "console-full-disk"));
    // Tumblerix with its clock failing at random: it must neither hang nor spin.
    Row clock = rule(Lock::standalone, "clock_gettime", "EINVAL",
                     "clock_gettime=EINVAL,random=0.5,seed=9,from=1000ms,until=3500ms",
                     milliseconds(1000), milliseconds(3500), "standalone-clock");
    clock.c.keys = "1234l";
    rows.push_back(clock);
    // socket() failing at start-up is named as such, and nothing else.
    Row socket = rule(Lock::pd, "socket", "EMFILE", "socket=EMFILE,nth=1", milliseconds(0),
                      milliseconds(500), "socket-named");
    socket.expect = [](Outcome outcome, const O& o, std::string* why) {
        for (const auto& line : o.lastLines) {
            if (line.find("set size") != std::string::npos ||
                line.find("Bind failed") != std::string::npos) {
                *why = "a line names another call: \"" + line + "\"";
                return false;
            }
        }
        *why = "must end with status 1 naming socket";
        return outcome == Outcome::endedNaming;
    };
    rows.push_back(socket);
    auto endsNaming = [](Outcome outcome, const O&, std::string* why) {
        *why = "must end with status 1 naming the call";
        return outcome == Outcome::endedNaming;
    };
    // The key listener's thread refused: the line names pthread_create.
    Row listener = rule(Lock::pd, "pthread_create", "EAGAIN", "pthread_create=EAGAIN,nth=4",
                        milliseconds(0), milliseconds(500), "listener-thread");
    listener.expect = endsNaming;
    rows.push_back(listener);
    // The resolver out of memory for the peer's host (the third calloc):
    // the next look-up must not wait for ever on the resolver's lock.
    Row resolver = rule(Lock::pd, "calloc", "ENOMEM", "calloc=ENOMEM,nth=3", milliseconds(0),
                        milliseconds(500), "resolver-memory");
    resolver.expect = endsNaming;
    rows.push_back(resolver);
    // Tumblerix's console taking nothing for two seconds: no spin.
    rows.push_back(rule(Lock::standalone, "write", "EAGAIN", "write=EAGAIN,until=2000ms",
                        milliseconds(0), milliseconds(2000), "standalone-console-again"));
    return rows;
}

struct Result {
    Outcome outcome = Outcome::crashed;
    bool expected = true;  // a finding's own check held
    std::string why;
    faults::Observation seen;
};

Result runRow(const Row& row, const faults::Paths& paths) {
    Result r;
    r.seen = faults::run(row.c, paths);
    r.outcome = faults::classify(row.c, r.seen, &r.why);
    if (row.expect) {
        std::string because;
        r.expected = row.expect(r.outcome, r.seen, &because);
        if (!r.expected) {
            r.why += "; " + because;
        }
    } else {
        r.expected = !faults::isFault(r.outcome);
    }
    return r;
}

// Each row in a child of its own, in its own network namespace, `jobs` at
// once; the child hands its result back as one line on a pipe.
std::vector<Result> runAll(const std::vector<Row>& rows, const faults::Paths& paths, int jobs,
                           const std::function<void(size_t, const Result&)>& done) {
    std::vector<Result> results(rows.size());
    struct Running {
        pid_t pid;
        int fd;
        size_t row;
    };
    std::vector<Running> running;
    size_t next = 0;
    while (next < rows.size() || !running.empty()) {
        while (next < rows.size() && static_cast<int>(running.size()) < jobs) {
            int p[2];
            if (pipe(p) != 0) {
                break;
            }
            std::cout.flush();
            pid_t pid = fork();
            if (pid == 0) {
                close(p[0]);
                std::string line;
                if (jobs > 1 && !support::enterPrivateNetwork()) {
                    line = std::to_string(static_cast<int>(Outcome::crashed)) +
                           " 0 no network namespace of its own";
                } else {
                    Result r = runRow(rows[next], paths);
                    line = std::to_string(static_cast<int>(r.outcome)) + " " +
                           (r.expected ? "1 " : "0 ") + r.why;
                }
                (void)!write(p[1], line.data(), line.size());
                _exit(0);
            }
            close(p[1]);
            running.push_back({pid, p[0], next++});
        }
        // The first child to end.
        int status = 0;
        pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended <= 0) {
            usleep(20000);
            continue;
        }
        for (size_t i = 0; i < running.size(); ++i) {
            if (running[i].pid == ended) {
                // Reaped already: read its line, then forget the pid.
                running[i].pid = -1;
                Running job = running[i];
                std::string text;
                char buffer[4096];
                for (ssize_t n; (n = read(job.fd, buffer, sizeof buffer)) > 0;) {
                    text.append(buffer, static_cast<size_t>(n));
                }
                close(job.fd);
                Result& r = results[job.row];
                std::istringstream in(text);
                int outcome = -1, expected = 0;
                if (in >> outcome >> expected) {
                    r.outcome = static_cast<Outcome>(outcome);
                    r.expected = expected != 0;
                    in.get();
                    std::getline(in, r.why);
                } else {
                    r.outcome = Outcome::crashed;
                    r.expected = false;
                    r.why = "the run itself failed";
                }
                running.erase(running.begin() + static_cast<long>(i));
                done(job.row, r);
                break;
            }
        }
    }
    return results;
}

std::string lockName(Lock lock) {
    return lock == Lock::pd ? "pdTumblerix" : "Tumblerix";
}

// The table for the documents: per lock and call, the errors with the
// outcome of each mode and phase, then the count of each class.
std::string table(const std::vector<Row>& rows, const std::vector<Result>& results, double seconds,
                  const std::string& commit) {
    std::ostringstream out;
    std::map<Outcome, int> byClass;
    std::map<std::string, int> calls, errors;
    std::map<Lock, std::map<std::string, int>> callsOf;
    for (size_t i = 0; i < rows.size(); ++i) {
        ++byClass[results[i].outcome];
        calls[lockName(rows[i].c.lock) + " " + rows[i].c.call] += 1;
        errors[lockName(rows[i].c.lock) + " " + rows[i].c.call + " " + rows[i].c.error] += 1;
        callsOf[rows[i].c.lock][rows[i].c.call] += 1;
    }
    char when[64];
    std::time_t now = std::time(nullptr);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    out << "One run of `make faults`" << (commit.empty() ? "" : " at commit `" + commit + "`")
        << ", " << when << ", " << static_cast<int>(seconds) << " s: " << rows.size() << " cases, "
        << calls.size() << " calls (" << callsOf[Lock::pd].size() << " of `pdTumblerix`, "
        << callsOf[Lock::standalone].size() << " of `Tumblerix`) with " << errors.size()
        << " pairs of a call and an error, each in every mode and phase.\n\n";
    out << "| Class | Cases |\n|---|---:|\n";
    for (auto& [outcome, count] : byClass) {
        out << "| " << faults::name(outcome) << " | " << count << " |\n";
    }
    // A row per lock, call and error; a column per mode and phase.
    const std::vector<std::pair<std::string, std::string>> columns = {
        {"once", "start-up"}, {"once", "driven"},     {"always", "start-up"},
        {"always", "driven"}, {"random", "start-up"}, {"random", "driven"}};
    out << "\n| Lock | Call | Error |";
    for (auto& [mode, phase] : columns) {
        out << " " << mode << ", " << phase << " |";
    }
    out << "\n|---|---|---|---|---|---|---|---|---|\n";
    std::vector<std::string> order;
    std::map<std::string, std::map<std::string, std::string>> cells;
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string key = "| " + lockName(rows[i].c.lock) + " | `" + rows[i].c.call + "` | " +
                          rows[i].c.error + " |";
        if (cells.find(key) == cells.end()) {
            order.push_back(key);
        }
        cells[key][rows[i].mode + ", " + rows[i].phase] = faults::name(results[i].outcome);
    }
    for (auto& key : order) {
        out << key;
        for (auto& [mode, phase] : columns) {
            out << " " << cells[key][mode + ", " + phase] << " |";
        }
        out << "\n";
    }
    // The sites: the Nth call at start-up failing once, first error only.
    out << "\nEach of the first calls at start-up failing once, with the first error above; "
           "the first call is the column \"once, start-up\":\n\n| Lock | Call | Error |";
    for (int nth = 2; nth <= kSites; ++nth) {
        out << " call " << nth << " |";
    }
    out << "\n|---|---|---|";
    for (int nth = 2; nth <= kSites; ++nth) {
        out << "---|";
    }
    out << "\n";
    for (auto& key : order) {
        if (cells[key].count("call 2, start-up") == 0) {
            continue;
        }
        out << key;
        for (int nth = 2; nth <= kSites; ++nth) {
            out << " " << cells[key]["call " + std::to_string(nth) + ", start-up"] << " |";
        }
        out << "\n";
    }
    return out.str();
}

bool writeDoc(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string begin = "<!-- fault matrix: written by make faults -->\n";
    const std::string end = "<!-- end of the fault matrix -->";
    size_t from = doc.find(begin), to = doc.find(end);
    if (from == std::string::npos || to == std::string::npos || to < from) {
        std::cerr << "fault_matrix: no fault matrix markers in " << path << "\n";
        return false;
    }
    doc.replace(from + begin.size(), to - from - begin.size(), text);
    std::ofstream(path) << doc;
    return true;
}

int usage() {
    std::cerr << "usage: fault_matrix --pd PATH --standalone PATH --library PATH\n"
                 "       [--all | --short | --finding NAME | --rule pd|standalone CALL RULE]\n"
                 "       [--jobs N] [--doc FILE [--commit ID]] [--verbose]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    faults::Paths paths;
    std::string what = "--short", finding, doc, commit;
    Row own;
    int jobs = 8;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--pd") {
            paths.pdTumblerix = value();
        } else if (a == "--standalone") {
            paths.tumblerix = value();
        } else if (a == "--library") {
            paths.library = value();
        } else if (a == "--all" || a == "--short") {
            what = a;
        } else if (a == "--finding") {
            what = a;
            finding = value();
        } else if (a == "--rule" && i + 3 < argc) {
            what = a;
            own.c.lock = std::string(argv[++i]) == "pd" ? Lock::pd : Lock::standalone;
            own.c.call = argv[++i];
            own.c.rule = argv[++i];
            own.c.error = "?";
            own.c.failFrom = milliseconds(0);
            own.c.failUntil = milliseconds(3000);
            own.c.runFor = milliseconds(6000);
            own.mode = "own";
            own.phase = "-";
        } else if (a == "--jobs") {
            jobs = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--doc") {
            doc = value();
        } else if (a == "--commit") {
            commit = value();
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            return usage();
        }
    }
    if (paths.pdTumblerix.empty() || paths.tumblerix.empty() || paths.library.empty()) {
        return usage();
    }
    if (geteuid() != 0) {
        jobs = 1;  // no namespaces: one run at a time on this namespace's ports
    }

    std::vector<Row> rows;
    if (what == "--finding") {
        for (auto& r : findings()) {
            if (r.title == finding) {
                rows.push_back(r);
            }
        }
        if (rows.empty()) {
            std::cerr << "fault_matrix: no finding named " << finding << "\n";
            return 2;
        }
    } else if (what == "--rule") {
        rows.push_back(own);
    } else {
        rows = matrix(what == "--short");
    }

    auto began = std::chrono::steady_clock::now();
    std::cout << rows.size() << " cases, " << jobs << " at a time\n";
    int faultsSeen = 0;
    auto results = runAll(rows, paths, jobs, [&](size_t i, const Result& r) {
        const Row& row = rows[i];
        if (!r.expected) {
            ++faultsSeen;
        }
        if (verbose || !r.expected || rows.size() < 10) {
            std::cout << (r.expected ? "  ok    " : "  FAULT ") << lockName(row.c.lock) << " "
                      << row.c.rule << " [" << row.mode << ", " << row.phase
                      << "]: " << faults::name(r.outcome) << " (" << r.why << ")\n";
            std::cout.flush();
        }
    });
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::map<Outcome, int> byClass;
    for (auto& r : results) {
        ++byClass[r.outcome];
    }
    std::cout << rows.size() << " cases in " << static_cast<int>(seconds) << " s:";
    for (auto& [outcome, count] : byClass) {
        std::cout << " " << faults::name(outcome) << " " << count << ";";
    }
    std::cout << " " << faultsSeen << " not as they must be\n";
    if (!doc.empty() && !writeDoc(doc, table(rows, results, seconds, commit))) {
        return 2;
    }
    return faultsSeen == 0 ? 0 : 1;
}
