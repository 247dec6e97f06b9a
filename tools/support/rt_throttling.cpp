// Real-time throttling off for the life of a guard, restored on every path.
#include "rt_throttling.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace support {

namespace {

// The value to write back, as its text, for the signal handler and the
// watchdog: both may only make async-signal-safe calls.
char gSaved[32];
size_t gSavedLength = 0;
struct sigaction gOldInt, gOldTerm;

bool writeValue(const char* text, size_t length) {
    const int fd = open(kRtThrottlingPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, text, length) == static_cast<ssize_t>(length);
    close(fd);
    return written;
}

// The text of a small file, at most `room` - 1 bytes, terminated; empty when
// it cannot be read.
void readText(const char* path, char* text, size_t room) {
    text[0] = '\0';
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const ssize_t n = read(fd, text, room - 1);
    text[n > 0 ? n : 0] = '\0';
    close(fd);
}

void restoreSaved() {
    if (gSavedLength > 0 && writeValue(gSaved, gSavedLength)) {
        unlink(kRtThrottlingSavedPath);
    }
}

void onSignal(int signal) {
    restoreSaved();
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(signal, &byDefault, nullptr);
    raise(signal);
}

// The watchdog's life: wait for the pipe to close or the time to pass, then
// restore. Only async-signal-safe calls: the parent may have threads.
[[noreturn]] void watch(int pipeEnd, int longestSeconds) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, nullptr);
    sigaction(SIGTERM, &ignore, nullptr);
    sigaction(SIGHUP, &ignore, nullptr);
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != pipeEnd) {
            close(fd);
        }
    }
    sched_param top{};
    top.sched_priority = sched_get_priority_max(SCHED_FIFO);
    sched_setscheduler(0, SCHED_FIFO, &top);
    pollfd p{pipeEnd, POLLIN, 0};
    char byte;
    while (poll(&p, 1, longestSeconds * 1000) < 0 ||
           (p.revents != 0 && read(pipeEnd, &byte, 1) > 0)) {
        // interrupted, or a stray byte: wait on
    }
    char now[32];
    readText(kRtThrottlingPath, now, sizeof now);
    if (std::strncmp(now, "-1", 2) == 0) {
        restoreSaved();
    }
    _exit(0);
}

}  // namespace

long rtRuntimeUs() {
    char text[32];
    readText(kRtThrottlingPath, text, sizeof text);
    return text[0] == '\0' ? -2 : std::strtol(text, nullptr, 10);
}

RtThrottlingOff::RtThrottlingOff(int longestSeconds) {
    // A run that died before restoring left its value behind: restore it
    // first, so that what is saved below is the system's own value.
    char leftover[32];
    readText(kRtThrottlingSavedPath, leftover, sizeof leftover);
    if (leftover[0] != '\0' && writeValue(leftover, std::strlen(leftover))) {
        unlink(kRtThrottlingSavedPath);
    }
    readText(kRtThrottlingPath, gSaved, sizeof gSaved);
    gSavedLength = std::strlen(gSaved);
    if (gSavedLength == 0 || std::strncmp(gSaved, "-1", 2) == 0) {
        gSavedLength = 0;  // unreadable, or switched off by someone else
        return;
    }
    const int saved = open(kRtThrottlingSavedPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool kept =
        saved >= 0 && write(saved, gSaved, gSavedLength) == static_cast<ssize_t>(gSavedLength);
    if (saved >= 0) {
        close(saved);
    }
    int ends[2];
    if (!kept || pipe2(ends, O_CLOEXEC) != 0) {
        unlink(kRtThrottlingSavedPath);
        gSavedLength = 0;
        return;
    }
    watchdog_ = fork();
    if (watchdog_ == 0) {
        close(ends[1]);
        watch(ends[0], longestSeconds);
    }
    close(ends[0]);
    watchdogPipe_ = ends[1];
    struct sigaction handler {};
    handler.sa_handler = onSignal;
    sigaction(SIGINT, &handler, &gOldInt);
    sigaction(SIGTERM, &handler, &gOldTerm);
    active_ = watchdog_ > 0 && writeValue("-1", 2);
    if (!active_) {
        restoreSaved();
    }
}

RtThrottlingOff::~RtThrottlingOff() {
    if (watchdogPipe_ < 0) {
        return;
    }
    restoreSaved();
    sigaction(SIGINT, &gOldInt, nullptr);
    sigaction(SIGTERM, &gOldTerm, nullptr);
    close(watchdogPipe_);  // the watchdog ends, finding the value restored
    if (watchdog_ > 0) {
        waitpid(watchdog_, nullptr, 0);
    }
    gSavedLength = 0;
}

}  // namespace support
