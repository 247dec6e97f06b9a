/*
 * Runs a lock program as a child process with a library preloaded that is given a rule for
 * failures, and turns what it saw into one verdict. run() starts the child with its console on a
 * pipe, then in ticks of 100 ms sends keys and status requests, collects the answers and samples
 * the CPU time. A ConsoleReader thread drains the pipe meanwhile; its counts are taken over only
 * after the child has been reaped and the thread joined. classify() works on the finished
 * Observation alone, and its tests run in a fixed order, since several of them can hold for the
 * same run.
 */
#include "fault_case.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "eli_codec.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

extern char** environ;

namespace faults {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kTick{100};  // one key and one status request each
// classify() looks for the failed call's name in these lines only, so a naming line followed by
// six others no longer counts there.
constexpr size_t kLastLines = 6;
// The last stretch of a run sends nothing, so what was asked is answered
// and written before the run ends.
constexpr milliseconds kQuietEnd{1000};

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// The console, read to its end by a thread of its own, counted per tick.
class ConsoleReader {
  public:
    // Takes over `fd`: the thread closes it when reading ends. The vector has one slot more than
    // `ticks`, and output later than that goes into the last slot.
    ConsoleReader(int fd, Clock::time_point start, const std::string& call, size_t ticks)
        : fd_(fd), start_(start), call_(call), perTick_(ticks + 1) {
        // Started in the body, when all members are initialised, because the thread uses them at
        // once.
        thread_ = std::thread([this] { read(); });
    }
    // A std::thread destroyed while joinable ends the whole program, so the early way out joins as
    // well. This waits until the pipe reports its end.
    ~ConsoleReader() { join(); }
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // The join comes first: the thread writes these members without a lock, so they may be read
    // only once it has ended.
    void fill(Observation& o) {
        join();
        o.lines = lines_;
        o.bells = bells_;
        o.bytes = bytes_;
        o.linesLostCounted = lost_;
        o.lastLines.assign(last_.begin(), last_.end());
        o.namingLine = naming_;
    }
    const std::vector<uint64_t>& perTick() const { return perTick_; }

  private:
    void read() {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // 0 means that the last write end of the pipe is closed; a read error ends the thread
            // in the same way.
            if (n <= 0) {
                break;
            }
            bytes_ += static_cast<uint64_t>(n);
            // Everything one read returns is booked on the tick of its arrival: at 2350 ms that is
            // slot 23. The clamp keeps late output inside the vector.
            size_t tick =
                std::min(perTick_.size() - 1, static_cast<size_t>(msSince(start_) / kTick.count()));
            for (ssize_t i = 0; i < n; ++i) {
                char ch = buffer[i];
                if (ch == '\a') {
                    ++bells_;
                } else if (ch == '\n') {
                    ++lines_;
                    ++perTick_[tick];
                    // The text of a line is cut at 400 characters, but the line itself is still
                    // counted. Bells never enter the text, so they cannot break up a phrase
                    // searched for in it.
                    endLine();
                } else if (ch != '\r' && current_.size() < 400) {
                    current_ += ch;
                }
            }
        }
        // A last line without a newline can still be the one that names the call, so it is kept
        // among the last lines, though lines_ does not count it.
        if (!current_.empty()) {
            endLine();
        }
        ::close(fd_);
    }
    void endLine() {
        static const std::string kLost = "console: ";
        // Searched for anywhere in the line, as held text without a newline may stand before it.
        // "console: 12 lines lost" adds 12 to lost_, which classify() sets against the missing
        // bells.
        if (size_t at = current_.find(kLost); at != std::string::npos) {
            uint64_t n = std::strtoull(current_.c_str() + at + kLost.size(), nullptr, 10);
            if (current_.find(" lines lost", at) != std::string::npos) {
                lost_ += n;
            }
        }
        // The first line that names the call is kept, however many lines follow it.
        if (naming_.empty() && namesCall(current_, call_)) {
            naming_ = current_;
        }
        last_.push_back(current_);
        if (last_.size() > kLastLines) {
            last_.erase(last_.begin());
        }
        current_.clear();
    }

    int fd_;
    Clock::time_point start_;
    std::string call_;
    std::vector<uint64_t> perTick_;
    std::string current_;
    std::vector<std::string> last_;
    std::string naming_;
    // Written by the thread alone, and read by others only after join().
    uint64_t lines_ = 0, bells_ = 0, bytes_ = 0, lost_ = 0;
    std::thread thread_;
};

// utime + stime of the process, in seconds; negative once it is gone.
double cpuSecondsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses, which may itself hold blanks or
    // parentheses. Only the last ')' surely ends it.
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // Skips the parenthesis and the blank, so the first word read is field 3, which is where the
    // count below starts.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoul(field);
        } else if (i == 15) {
            stime = std::stoul(field);
            break;
        }
    }
    // The kernel counts in clock ticks: with 100 per second, utime 120 and stime 30 give 1.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The most in any ten consecutive ticks from `from` on.
template <typename T>
T mostInASecond(const std::vector<T>& perTick, size_t from) {
    // Ten ticks of 100 ms make the second. Windows near the end are shorter, and a `from` beyond
    // the end gives 0.
    T most = 0;
    for (size_t i = from; i < perTick.size(); ++i) {
        T sum = 0;
        for (size_t j = i; j < std::min(perTick.size(), i + 10); ++j) {
            sum += perTick[j];
        }
        most = std::max(most, sum);
    }
    return most;
}

std::string lower(std::string s) {
    for (char& c : s) {
        // std::tolower is undefined for negative values, which a plain char can have, hence the
        // cast to unsigned char first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

}  // namespace

const char* name(Outcome outcome) {
    switch (outcome) {
        case Outcome::wentOn:
            return "went on";
        case Outcome::servedAgain:
            return "served again";
        case Outcome::endedNaming:
            return "ended 1 naming the call";
        case Outcome::notReached:
            return "not reached";
        case Outcome::spin:
            return "SPIN";
        case Outcome::hang:
            return "HANG";
        case Outcome::silentStop:
            return "SILENT STOP";
        case Outcome::flood:
            return "FLOOD";
        case Outcome::lostCount:
            return "LOST COUNT";
        case Outcome::endedUnnamed:
            return "ENDED UNNAMED";
        case Outcome::crashed:
            return "CRASHED";
    }
    return "?";
}

bool isFault(Outcome outcome) {
    switch (outcome) {
        case Outcome::wentOn:
        case Outcome::servedAgain:
        case Outcome::endedNaming:
        case Outcome::notReached:
            return false;
        // An outcome not listed above counts as a fault, so a newly added one has to be listed to
        // pass.
        default:
            return true;
    }
}

bool namesCall(const std::string& line, const std::string& call) {
    // An empty name would be found in every line.
    if (call.empty()) {
        return false;
    }
    std::string text = lower(line);
    if (text.find(lower(call)) != std::string::npos) {
        return true;
    }
    // The resolver's calls and bind are named by what they do, the
    // allocator's by what ran out.
    if (call == "getaddrinfo" || call == "gethostbyname") {
        return text.find("resolve") != std::string::npos;
    }
    if (call == "bind") {
        return text.find("bound") != std::string::npos;
    }
    // A block refused inside another call of the C library is that call's
    // failure, and named as such: a thread or an address that could not
    // be had.
    if (call == "malloc" || call == "calloc") {
        return text.find("memory") != std::string::npos ||
               text.find("pthread_create") != std::string::npos ||
               text.find("resolve") != std::string::npos;
    }
    return false;
}

Observation run(const Case& c, const Paths& paths) {
    Observation o;
    const std::string& program = c.lock == Lock::pd ? paths.pdTumblerix : paths.tumblerix;

    support::UdpEndpoint display(support::kDisplayPort), peer(support::kPeerPort),
        monitoring(support::kMonitoringPort);
    // The sending ports are the system's choice, from a range that holds the
    // lock's ELI port: held meanwhile, so that neither can be given it and
    // the lock's bind refused.
    auto pdPortHeld = std::make_unique<support::UdpEndpoint>(support::kPdPort);
    support::UdpEndpoint panel, platform;
    pdPortHeld.reset();
    if (!display.ok() || !peer.ok() || !monitoring.ok() || !panel.ok() || !platform.ok()) {
        // `started` is still false on this and the other early returns, which classify() reports
        // as "could not be started".
        return o;
    }

    char logPath[] = "/tmp/tumblerix-faults-XXXXXX";
    int logFd = mkstemp(logPath);
    if (logFd < 0) {
        return o;
    }
    fchmod(logFd, 0666);  // the lock may run as another user
    ::close(logFd);

    // The environment and arguments, made before the fork: the child only
    // calls what is safe after a fork in a threaded process.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // The shorter name is a prefix of TUMBLERIX_FAULTS_LOG too, so 16 characters drop both.
        // Inherited values must go, or the child would have two entries of the same name.
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 &&
            std::strncmp(*e, "TUMBLERIX_FAULTS", 16) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back("LD_PRELOAD=" + paths.library);
    env.push_back("TUMBLERIX_FAULTS=" + c.rule);
    env.push_back(std::string("TUMBLERIX_FAULTS_LOG=") + logPath);
    std::vector<char*> envp;
    for (auto& e : env) {
        // These pointers lead into the strings of `env`, which must not change or grow from here
        // until the exec.
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};

    int console[2];
    // Both ends close at the exec. The copies dup2 makes in the child do not carry the flag, so
    // descriptors 1 and 2 stay open in the lock.
    if (pipe2(console, O_CLOEXEC) != 0) {
        unlink(logPath);
        return o;
    }
    Clock::time_point start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(console[1], 1);
        dup2(console[1], 2);
        struct rlimit rt {
            1000000, 2000000
        };  // microseconds of real-time CPU without a block
        // At the soft limit of 1 s the kernel sends SIGXCPU, which classify() reads as a spin. It
        // applies to threads under real-time scheduling only; others are caught by the CPU
        // samples.
        setrlimit(RLIMIT_RTTIME, &rt);
        execve(program.c_str(), argv, envp.data());
        // Reached only when execve fails. The parent has set `started` by then, so this shows up
        // as an end with status 127.
        _exit(127);
    }
    ::close(console[1]);
    if (pid < 0) {
        ::close(console[0]);
        unlink(logPath);
        return o;
    }
    o.started = true;

    const size_t ticks = static_cast<size_t>(c.runFor / kTick) + 1;
    ConsoleReader reader(console[0], start, c.call, ticks);
    std::vector<uint64_t> monitoringPerTick(ticks + 1, 0);
    std::vector<double> cpuPerTick(ticks + 1, 0);

    // A failure present from the start is judged from 1 s on, which leaves the lock time to come
    // up. If it is over by then, the "during" window is empty.
    const int64_t during0 = (c.failFrom.count() == 0 ? 1000 : c.failFrom.count());
    const int64_t during1 = c.failUntil.count();
    const int64_t after0 = c.failUntil.count() + 500;
    const int64_t quiet = (c.runFor - kQuietEnd).count();
    // 1 is during the failure, 2 after it, 0 counts for neither. With failFrom 0, failUntil 3000
    // and runFor 8000, "during" is 1000 to 2999 ms and "after" 3500 to 6999 ms; the 500 ms between
    // are for recovery.
    auto window = [&](int64_t at) {
        return at >= during0 && at < during1 ? 1 : at >= after0 && at < quiet ? 2 : 0;
    };

    const support::Bytes request = support::statusRequest(0);
    uint16_t counter = 0;
    double lastCpu = 0;
    int status = 0;
    for (size_t tick = 0; msSince(start) < c.runFor.count(); ++tick) {
        int64_t now = msSince(start);
        if (now < quiet) {
            int w = window(now);
            panel.sendTo(support::kKeyPort, std::string(1, c.keys[tick % c.keys.size()]));
            o.keysSentDuring += w == 1;
            o.keysSentAfter += w == 2;
            if (c.lock == Lock::pd) {
                for (auto& d : support::fragmentMessage(request, 0, 1, counter)) {
                    platform.sendTo(support::kPdPort, d);
                }
                o.statusSentDuring += w == 1;
                o.statusSentAfter += w == 2;
            }
        }
        // Answers until the next tick.
        auto next = start + kTick * static_cast<int64_t>(tick + 1);
        // The time left is worked out anew each round, so a burst of answers or an interrupted
        // poll does not shift the ticks.
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<milliseconds>(next - Clock::now()).count());
            if (left <= 0) {
                break;
            }
            pollfd fds[3] = {
                {display.fd(), POLLIN, 0}, {peer.fd(), POLLIN, 0}, {monitoring.fd(), POLLIN, 0}};
            if (poll(fds, 3, left) <= 0) {
                continue;
            }
            int64_t at = msSince(start);
            // An answer belongs to the window it arrives in, not to that of its request. A few may
            // cross a border, which the one-half threshold in classify() leaves room for.
            int w = window(at);
            char buffer[65536];
            if (fds[0].revents & POLLIN) {
                ssize_t n = recv(display.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    o.keysAnsweredDuring += w == 1;
                    o.keysAnsweredAfter += w == 2;
                }
                if (n == 4 && std::memcmp(buffer, "----", 4) == 0) {
                    ++o.resetsAnswered;
                }
            }
            if (fds[1].revents & POLLIN) {
                ssize_t n = recv(peer.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    o.statusAnsweredDuring += w == 1;
                    o.statusAnsweredAfter += w == 2;
                }
            }
            if (fds[2].revents & POLLIN) {
                if (recv(monitoring.fd(), buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
                    ++monitoringPerTick[std::min(ticks, static_cast<size_t>(at / kTick.count()))];
                }
            }
        }
        // Read before waitpid: an ended process keeps its /proc entry until it is reaped, so its
        // last CPU time is still caught.
        double cpu = cpuSecondsOf(pid);
        if (cpu >= 0) {
            cpuPerTick[std::min(ticks, tick)] = cpu - lastCpu;
            lastCpu = cpu;
        }
        if (!o.ended && waitpid(pid, &status, WNOHANG) == pid) {
            o.ended = true;
            o.endedAt = static_cast<double>(msSince(start)) / 1000;
        }
        // Nothing more to learn: it has ended (its last lines are in), or
        // it has spun for two seconds.
        if (o.ended || (tick >= 20 && mostInASecond(cpuPerTick, tick - 19) >= 1.6)) {
            break;
        }
    }
    // `ended` stays false here, so the SIGKILL sent by the test itself is not recorded as the
    // lock's own signal.
    if (!o.ended) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        o.exitStatus = WEXITSTATUS(status);
    }
    if (o.ended && WIFSIGNALED(status)) {
        o.signal = WTERMSIG(status);
    }
    o.cpuSeconds = lastCpu;
    // Has to follow the reaping: the reader's join returns only when the lock no longer holds the
    // pipe open.
    reader.fill(o);

    // Leaves out the start-up and the first second of the failure: failFrom 2000 gives tick 30.
    const size_t floodFrom = static_cast<size_t>((c.failFrom.count() + 1000) / kTick.count());
    o.mostLinesInASecond = mostInASecond(reader.perTick(), floodFrom);
    o.mostMonitoringInASecond = mostInASecond(monitoringPerTick, floodFrom);
    o.mostCpuInASecond = mostInASecond(cpuPerTick, 0);

    std::ifstream log(logPath);
    for (std::string line; std::getline(log, line);) {
        ++o.failuresMade;
    }
    unlink(logPath);
    return o;
}

Outcome classify(const Case& c, const Observation& o, std::string* why) {
    std::ostringstream reason;
    auto verdict = [&](Outcome outcome) {
        if (why != nullptr) {
            *why = reason.str();
        }
        return outcome;
    };
    // Nothing sent counts as not answered. 10 answers to 20 requests pass, 9 do not.
    auto half = [](int answered, int sent) { return sent > 0 && answered * 2 >= sent; };
    const bool pd = c.lock == Lock::pd;

    if (!o.started) {
        reason << "could not be started";
        return verdict(Outcome::crashed);
    }
    // Tested before `ended`, as a lock stopped by this signal has ended too and would otherwise be
    // called crashed.
    if (o.signal == SIGXCPU) {
        reason << "a real-time thread ran 1 s without blocking";
        return verdict(Outcome::spin);
    }
    if (o.mostCpuInASecond >= 0.7) {
        reason << o.mostCpuInASecond << " CPU-seconds in one second";
        return verdict(Outcome::spin);
    }
    if (o.ended) {
        std::string last = o.lastLines.empty() ? "" : o.lastLines.back();
        reason << "after " << o.endedAt << " s, last line \"" << last << "\"";
        if (o.exitStatus == 1) {
            bool named = std::any_of(o.lastLines.begin(), o.lastLines.end(),
                                     [&](const std::string& l) { return namesCall(l, c.call); });
            // The name alone is not enough: at least one failure must have been logged as well.
            return verdict(named && o.failuresMade > 0 ? Outcome::endedNaming
                                                       : Outcome::endedUnnamed);
        }
        reason << (o.signal != 0 ? ", signal " : ", status ")
               << (o.signal != 0 ? o.signal : o.exitStatus);
        return verdict(Outcome::crashed);
    }
    if (o.mostLinesInASecond > 100 || o.mostMonitoringInASecond > 100) {
        reason << o.mostLinesInASecond << " lines and " << o.mostMonitoringInASecond
               << " monitoring datagrams in one second";
        return verdict(Outcome::flood);
    }
    bool keysAfter = half(o.keysAnsweredAfter, o.keysSentAfter);
    // Only the pd lock is sent status requests, so for the other one this is taken as fulfilled.
    bool statusAfter = !pd || half(o.statusAnsweredAfter, o.statusSentAfter);
    reason << "keys " << o.keysAnsweredDuring << "/" << o.keysSentDuring << " during, "
           << o.keysAnsweredAfter << "/" << o.keysSentAfter << " after";
    if (pd) {
        reason << "; status " << o.statusAnsweredDuring << "/" << o.statusSentDuring << " during, "
               << o.statusAnsweredAfter << "/" << o.statusSentAfter << " after";
    }
    // A hang means that nothing the lock is asked gets answered. When pd still answers one of the
    // two kinds, it is a silent stop.
    if (!keysAfter && (!pd || !half(o.statusAnsweredAfter, o.statusSentAfter))) {
        return verdict(Outcome::hang);
    }
    if (!keysAfter || !statusAfter) {
        return verdict(Outcome::silentStop);
    }
    // Every answered reset of pdTumblerix rang the bell once: each is on the
    // console or counted among the lines lost (three may still be on their
    // way). Tumblerix holds its bells until the next line, so a run that
    // ends it holds some: they are not counted here.
    if (pd && o.bells + o.linesLostCounted + 3 < static_cast<uint64_t>(o.resetsAnswered)) {
        // Starts the reason afresh, as the answer counts do not explain this verdict. With 20
        // resets, 12 bells and 5 lost lines make 20 with the allowance of 3 and pass; 4 lost lines
        // do not.
        reason.str("");
        reason << o.resetsAnswered << " resets answered, " << o.bells << " bells on the console, "
               << o.linesLostCounted << " lines counted lost";
        return verdict(Outcome::lostCount);
    }
    // Comes after the checks above, so a lock that misbehaves is reported even when no failure was
    // logged.
    if (o.failuresMade == 0) {
        return verdict(Outcome::notReached);
    }
    // A failure over before the lock could serve has no "during".
    bool keysDuring = o.keysSentDuring == 0 || half(o.keysAnsweredDuring, o.keysSentDuring);
    bool statusDuring =
        !pd || o.statusSentDuring == 0 || half(o.statusAnsweredDuring, o.statusSentDuring);
    // Both verdicts mean that the lock serves after the failure; "went on" also needs at least
    // half of the requests answered while it lasted.
    return verdict(keysDuring && statusDuring ? Outcome::wentOn : Outcome::servedAgain);
}

}  // namespace faults
