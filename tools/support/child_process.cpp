// Programs under test on a pseudo-terminal.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace support {

// A variable that is set but empty gives the same result as one that is not set.
std::string programPath(const std::string& upperName) {
    const char* value = std::getenv((upperName + "_PATH").c_str());
    return value != nullptr ? value : "";
}

// Decides by the effective user id. The numeric ids need no account lookup, and --clear-groups
// drops root's supplementary groups, which would otherwise survive the change of user.
std::vector<std::string> unprivilegedPrefix() {
    if (geteuid() != 0) {
        return {};
    }
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

// Splits on whitespace only, with no quoting: "emu -L /root" gives three words, so no word can
// contain a space. Unset or blank gives no words, and the program is then started directly.
static std::vector<std::string> emulatorWords() {
    std::vector<std::string> words;
    const char* line = std::getenv("TEST_EMULATOR");
    std::istringstream in(line != nullptr ? line : "");
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

ChildProcess::~ChildProcess() {
    endRun();
    closePipedOutput();
}

void ChildProcess::endRun() {
    kill();
    if (reader_.joinable()) {
        reader_.join();  // the program is gone: its console reaches its end
    }
    // Closed only after the join: the reader works on this same descriptor number, which could be
    // reused while it was still reading.
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}

bool ChildProcess::start(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& prefix) {
    // The previous run must be over first: assigning to reader_ while it still holds a joinable
    // thread would terminate this process.
    endRun();
    output_.clear();
    {
        std::lock_guard<std::mutex> lock(consoleMutex_);
        summary_ = ConsoleSummary{};
    }
    status_ = -1;
    signal_ = 0;
    // With the prefix "setpriv --clear-groups" and the emulator "emu", the words become: setpriv
    // --clear-groups emu path args. The prefix itself thus runs natively.
    std::vector<std::string> words = prefix;
    for (auto& w : emulatorWords()) {
        words.push_back(w);
    }
    words.push_back(path);
    words.insert(words.end(), args.begin(), args.end());
    SpawnOptions options;
    // A background console falls into the last case: it is a pipe too, and differs only in who
    // reads it.
    options.console = console_ == Console::terminal ? SpawnOptions::Console::Terminal
                      : console_ == Console::null   ? SpawnOptions::Console::Null
                                                    : SpawnOptions::Console::Pipe;
    options.columns = columns_;
    options.rows = rows_;
    options.standardOutput = pipedWrite_;
    options.cpu = cpu_;
    options.environment = environment_;
    Spawned started;
    int cause = 0;
    const bool ok = spawn(words, options, started, cause);
    // Done whether or not the spawn worked, which is what limits the pipe to one start. While a
    // copy stayed open here, the reading end would never see the end of the output.
    if (pipedWrite_ >= 0) {
        close(pipedWrite_);  // the program holds it now: what was written stays
        pipedWrite_ = -1;
    }
    if (!ok) {
        // Set after the close above, which may itself change errno.
        errno = cause;
        return false;
    }
    pid_ = started.pid;
    master_ = started.console;
    reaped_ = false;
    if (console_ == Console::background) {
        // The descriptor is passed by value, so the thread never touches master_.
        reader_ = std::thread([this, fd = master_] { readInBackground(fd); });
    }
    return true;
}

void ChildProcess::readInBackground(int fd) {
    static const std::string kSanitizer = "Sanitizer";
    char buf[65536];
    std::string pending;  // the line not yet ended
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n < 0) {
            continue;
        }
        pending.append(buf, static_cast<size_t>(n));
        uint64_t ended = 0;
        bool sanitizer = false;
        size_t from = 0;
        // Takes the complete lines only: "a\nb\nc" counts two and leaves "c" pending for the next
        // read. A name split between two reads is therefore still found. When there is no match,
        // find gives npos, which is never below nl.
        for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
            ++ended;
            const size_t at = pending.find(kSanitizer, from);
            sanitizer = sanitizer || at < nl;
        }
        pending.erase(0, from);
        // Locked only for the update, not during the read or the scan, so console() is never held
        // up by a silent program.
        std::lock_guard<std::mutex> lock(consoleMutex_);
        summary_.lines += ended;
        summary_.sanitizerReport = summary_.sanitizerReport || sanitizer;
        summary_.tail.append(buf, static_cast<size_t>(n));
        if (summary_.tail.size() > tailBytes_) {
            // Drops the oldest bytes: with 8192 kept and 100 more read, the first 100 go.
            summary_.tail.erase(0, summary_.tail.size() - tailBytes_);
        }
    }
}

ConsoleSummary ChildProcess::console() {
    std::lock_guard<std::mutex> lock(consoleMutex_);
    return summary_;
}

size_t ChildProcess::outputToPipe(bool shrunk, bool filled) {
    closePipedOutput();
    piped_.clear();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return 0;
    }
    pipedRead_ = ends[0];
    pipedWrite_ = ends[1];
    fcntl(pipedRead_, F_SETFL, O_NONBLOCK);  // the program's end stays blocking
    if (shrunk && fcntl(pipedWrite_, F_SETPIPE_SZ, 4096) < 0) {
        closePipedOutput();
        return 0;
    }
    const int size = fcntl(pipedWrite_, F_GETPIPE_SZ);
    if (filled) {
        // Non-blocking while filling, so that the write that finds no room fails with EAGAIN
        // instead of hanging. A 4096-byte pipe takes one write and refuses the second.
        fcntl(pipedWrite_, F_SETFL, O_NONBLOCK);
        const std::string junk(4096, '.');
        while (::write(pipedWrite_, junk.data(), junk.size()) > 0) {
        }
        // Read before the next fcntl, which could overwrite errno.
        const bool full = errno == EAGAIN;
        // The flag belongs to the open pipe end, which the program shares: left on, its writes to
        // a full pipe would fail instead of block.
        fcntl(pipedWrite_, F_SETFL, 0);
        if (!full) {
            closePipedOutput();
            return 0;
        }
    }
    return size > 0 ? static_cast<size_t>(size) : 0;
}

bool ChildProcess::waitForPipedOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (piped_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || pipedRead_ < 0) {
            return false;
        }
        pollfd p{pipedRead_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        if (readConsole(pipedRead_, piped_) != ConsoleRead::Some) {
            usleep(10000);  // no writer any more: poll says so at once
        }
    }
    return true;
}

void ChildProcess::closePipedOutput() {
    for (int* fd : {&pipedRead_, &pipedWrite_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

bool ChildProcess::readSome(std::chrono::milliseconds timeout) {
    // A background console's descriptor belongs to the reader thread; reading it here as well
    // would take bytes from it.
    if (master_ < 0 || console_ == Console::background) {
        // Nothing to read here: wait as a read would, never spin.
        std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(20)));
        return false;
    }
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    if (readConsole(master_, output_) != ConsoleRead::Some) {
        // The program closed its terminal; avoid spinning on a hung-up pty.
        usleep(10000);
        return false;
    }
    return true;
}

// Searches everything since the start, so text that an earlier wait already matched satisfies this
// one at once.
bool ChildProcess::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || master_ < 0 || console_ == Console::background) {
            return false;
        }
        readSome(left);
    }
    return true;
}

// The window restarts after each read: with 100 ms and output every 50 ms this goes on reading,
// and returns only after a silent gap.
const std::string& ChildProcess::collect(std::chrono::milliseconds window) {
    while (readSome(window)) {
    }
    return output_;
}

bool ChildProcess::write(const std::string& text) {
    return master_ >= 0 && console_ != Console::background &&
           ::write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProcess::closeConsole() {
    if (master_ >= 0 && console_ != Console::background) {
        close(master_);
        master_ = -1;
    }
}

size_t ChildProcess::shrinkConsole() {
    if (console_ != Console::pipe || master_ < 0 || fcntl(master_, F_SETPIPE_SZ, 4096) < 0) {
        return 0;
    }
    // Asked back because the system rounds the size up to its own page size.
    const int size = fcntl(master_, F_GETPIPE_SZ);
    return size > 0 ? static_cast<size_t>(size) : 0;
}

bool ChildProcess::running() {
    // Once reaped, the process id may be given to another process, so it is not looked at again.
    if (pid_ <= 0 || reaped_) {
        return false;
    }
    Ending how;
    if (reapIfEnded(pid_, how)) {
        ended(how);
        return false;
    }
    return true;
}

int ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        // Paces the loop and also drains a console read on demand, so a program blocked on a full
        // one can go on and end.
        readSome(std::chrono::milliseconds(20));
    }
    // Picks up what was printed between the last read and the end.
    collect(std::chrono::milliseconds(20));
    if (reader_.joinable()) {
        reader_.join();  // the program is gone: the reader has all it printed
    }
    return reaped_ ? status_ : -1;
}

void ChildProcess::kill() {
    // running() reaps a program that has already ended, so its own ending is kept and nothing is
    // stopped.
    if (running()) {
        ended(stopChild(pid_, 0));
    }
    if (reader_.joinable()) {
        reader_.join();  // the program is gone: the reader has all it printed
    }
}

void ChildProcess::ended(const Ending& how) {
    reaped_ = true;
    status_ = how.exitStatus;
    signal_ = how.signal;
}

std::string ChildProcess::endedHow() const {
    if (pid_ <= 0 || !reaped_) {
        return "";
    }
    return signal_ != 0 ? "signal " + std::to_string(signal_)
                        : "exit status " + std::to_string(status_);
}

long ChildProcess::statusKiB(const char* field) const {
    if (pid_ <= 0 || reaped_) {
        return -1;
    }
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    // The colon makes the whole field name match. For "VmRSS:   5124 kB", strtol skips the blanks,
    // stops at the unit and gives 5124.
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size(), key) == 0) {
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return -1;
}

}  // namespace support
