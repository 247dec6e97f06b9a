// Programs under measurement: start, read the console, resident memory, stop.
#include "bench_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace bench {

int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // The seconds are widened before the multiplication, so the product is formed in 64 bits: 2 s
    // and 5 ns give 2000000005.
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Program::~Program() {
    stop();
}

bool Program::start(const std::string& path, const std::string& argument, bool terminal) {
    // An object can be started again: the earlier program is stopped first, and its output dropped
    // so that waitFor cannot match old text.
    stop();
    output_.clear();
    char* argv[3] = {const_cast<char*>(path.c_str()),
                     argument.empty() ? nullptr : const_cast<char*>(argument.c_str()), nullptr};
    if (terminal) {
        termios raw{};
        cfmakeraw(&raw);
        // Raw mode turns output processing off; this puts the newline translation back, so lines
        // read by waitFor end in CR LF.
        raw.c_oflag |= OPOST | ONLCR;
        pid_ = forkpty(&terminal_, nullptr, &raw, nullptr);
    } else {
        pid_ = fork();
        if (pid_ == 0) {
            int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, STDIN_FILENO);
            dup2(devNull, STDOUT_FILENO);
        }
    }
    if (pid_ < 0) {
        return false;
    }
    if (pid_ == 0) {
        execv(argv[0], argv);
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent. The parent's start has still returned true, as that tells only that the
        // fork worked.
        _exit(127);
    }
    return true;
}

bool Program::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const int64_t deadline = nowNs() + static_cast<int64_t>(timeout.count()) * 1000000;
    // The search covers everything read since start, so a text split over two reads is found, and
    // one that came earlier matches without waiting.
    while (output_.find(text) == std::string::npos) {
        int64_t left = deadline - nowNs();
        if (terminal_ < 0 || left <= 0) {
            return false;
        }
        pollfd p{terminal_, POLLIN, 0};
        // Rounding up keeps the last fraction of a millisecond from becoming a zero timeout and a
        // busy loop: 300000 ns left waits 1 ms.
        if (poll(&p, 1, static_cast<int>(left / 1000000) + 1) <= 0) {
            continue;
        }
        char buf[4096];
        ssize_t n = read(terminal_, buf, sizeof buf);
        if (n <= 0) {
            return false;  // the program closed its terminal: it ended
        }
        output_.append(buf, static_cast<size_t>(n));
    }
    return true;
}

long Program::residentKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

void Program::stop() {
    // The guard matters: kill with pid -1 would signal every process that this one may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (terminal_ >= 0) {
        close(terminal_);
        terminal_ = -1;
    }
}

}  // namespace bench
