// The standalone combination lock: one thread, one loop. Keys arrive from the
// control panel as UDP datagrams on 127.0.0.1:9000; display texts go back as
// four-byte datagrams to port 9001 of "localhost"; the console shows a line
// whenever the door opens or locks, and the bell rings at every clearing.
//
// The console never stops the lock: everything printed goes through a
// ConsoleBuffer (see consoleBuffer.h), which the loop writes out only as far
// as standard output takes it without waiting, also while the lock pauses. A
// reader that lags loses whole lines, and is told how many; a reader that
// goes away costs only its lines (SIGPIPE is ignored). A stop signal
// (SIGTERM, SIGINT, SIGHUP) lets the console take what is left, for a bounded
// time, and then ends the program by that same signal.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "consoleBuffer.h"
#include "datagramPacket.h"
#include "datagramSocket.h"
#include "inetAddress.h"

namespace {

constexpr uint16_t kKeyPort = 9000;
constexpr uint16_t kDisplayPort = 9001;
constexpr std::chrono::microseconds kStepPause{250000};
constexpr std::chrono::seconds kWaitPause{10};  // after the third wrong code
constexpr int32_t kMaxTries = 3;
// How long an ending program waits for its console to take what is left.
constexpr std::chrono::milliseconds kExitFlush{2000};

ConsoleBuffer console{STDOUT_FILENO};
ConsoleBuffer errors{STDERR_FILENO};

int32_t doorState = 0;  // 0: open, 1: locked
int32_t COMBI = 0;      // the code that locked the door
int32_t code = 0;       // decimal value of the digits entered so far
int32_t digitCount = 0;
DatagramSocket dispSock = nullptr;

char textBuffer[6];

// A stop signal that has come, and the pipe through which its handler wakes
// the loop's poll (-1 when there is none: the poll then wakes with EINTR).
volatile sig_atomic_t stopSignal = 0;
int stopPipe[2] = {-1, -1};
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr long kPollRetryNs = 10000000;  // after a poll that fails, 10 ms

// The display text of `value` entered as `digits` digits; any other count
// leaves the previous text in place.
const char* toText(int32_t value, int32_t digits) {
    switch (digits) {
        case 1:
            std::snprintf(textBuffer, sizeof textBuffer, "---%1d", static_cast<int>(value));
            break;
        case 2:
            std::snprintf(textBuffer, sizeof textBuffer, "--%02d", static_cast<int>(value));
            break;
        case 3:
            std::snprintf(textBuffer, sizeof textBuffer, "-%03d", static_cast<int>(value));
            break;
        case 4:
            std::snprintf(textBuffer, sizeof textBuffer, "%04d", static_cast<int>(value));
            break;
        default:
            break;
    }
    return textBuffer;
}

// Sends the first four characters of `text` to the panel; the bytes sent, or
// -1 when nothing could be sent.
int32_t sendToPanel(const char* text) {
    DatagramPacket pkt = datagramPacketCreate();
    if (pkt == nullptr) {
        return -1;
    }
    InetAddress panel = inetAddressGetByName("localhost");
    if (panel == nullptr) {
        datagramPacketDestroy(pkt);
        return -1;
    }
    pkt->buffer = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
    pkt->bufferSizeBytes = 4;
    pkt->address->value = panel->value;
    inetAddressDestroy(panel);
    pkt->port = kDisplayPort;
    int32_t sent = datagramSocketSend(dispSock, pkt);
    datagramPacketDestroy(pkt);
    return sent;
}

// One record on the console, handed on at once as far as it takes it.
void print(const char* text) {
    console.put(text);
    console.writeOut();
}

void flushConsoles();

void onStopSignal(int signal) {
    stopSignal = signal;
    if (stopPipe[1] >= 0) {
        const char wake = 0;
        [[maybe_unused]] ssize_t n = write(stopPipe[1], &wake, 1);
    }
}

// After a stop signal: what the consoles hold goes out (each waited for at
// most kExitFlush), then the program ends by that signal's default action.
void stopIfAsked() {
    const int signal = stopSignal;
    if (signal == 0) {
        return;
    }
    flushConsoles();
    std::signal(signal, SIG_DFL);
    raise(signal);
    _exit(128 + signal);  // only if the default action did not end it
}

// Handlers for the stop signals, and the pipe that wakes the loop for them.
void catchStopSignals() {
    if (pipe(stopPipe) == 0) {
        for (int fd : stopPipe) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    } else {
        stopPipe[0] = stopPipe[1] = -1;
    }
    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    for (int signal : kStopSignals) {
        sigaction(signal, &stop, nullptr);
    }
}

// The monotonic time in microseconds; false when the clock cannot be read.
bool monotonicUs(int64_t* us) {
    timespec t{};
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
        return false;
    }
    *us = static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    return true;
}

// Sleeps `us` microseconds without the clock: resumed after a signal but a
// stop signal, so it neither ends early nor lasts longer (a sleep that fails
// at once each time is given up after a few tries rather than spun on).
void sleepWithoutClock(int64_t us) {
    timespec rest{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    for (int tries = 0; nanosleep(&rest, &rest) != 0 && errno == EINTR && tries < 100; ++tries) {
        stopIfAsked();
    }
}

// Pauses for `length`, measured on the monotonic clock; meanwhile the console
// goes on taking what is pending. When the clock (or the poll) fails, the
// rest of the pause is one sleep of what was left at the last reading: the
// pause neither hangs nor is skipped.
void pauseFor(std::chrono::microseconds length) {
    int64_t now = 0;
    if (!monotonicUs(&now)) {
        sleepWithoutClock(length.count());
        return;
    }
    const int64_t end = now + length.count();
    for (;;) {
        console.writeOut();
        stopIfAsked();
        const int64_t left = end - now;
        if (left <= 0) {
            return;
        }
        pollfd ready[2] = {{stopPipe[0], POLLIN, 0},
                           {console.pending() ? console.fd() : -1, POLLOUT, 0}};
        if (poll(ready, 2, static_cast<int>((left + 999) / 1000)) < 0) {
            stopIfAsked();
            sleepWithoutClock(left);  // a poll that fails would fail again at once
            return;
        }
        if (!monotonicUs(&now)) {
            sleepWithoutClock(left);
            return;
        }
    }
}

void printDoorState() {
    print(doorState == 1 ? "The door is LOCKED...\n" : "The door is OPEN...\n");
}

// The console bell, held as any other output after the last line: a
// terminal gets it with the next line.
void bleep() {
    print("\a");
}

int32_t isCodeValid() {
    return (code >= 0 && code <= 9999 && digitCount == 4) ? 1 : 0;
}

int32_t isCodeCorrect() {
    return code == COMBI ? 1 : 0;
}

[[maybe_unused]] int32_t isLocked() {
    return doorState == 1 ? 1 : 0;
}

void reset() {
    bleep();
    code = 0;
    digitCount = 0;
    sendToPanel("----");
}

void addDigit(char ch) {
    code = code * 10 + (ch - '0');
    ++digitCount;
    sendToPanel(toText(code, digitCount));
}

// Stores the entry as the code, locks the door and flashes the code.
void lock() {
    COMBI = code;
    doorState = 1;
    for (int i = 0; i < 3; ++i) {
        sendToPanel("----");
        pauseFor(kStepPause);
        sendToPanel(toText(code, 4));
        pauseFor(kStepPause);
    }
    printDoorState();
    pauseFor(kStepPause);
}

void unlock() {
    doorState = 0;
    printDoorState();
    pauseFor(kStepPause);
}

bool isDigitKey(uint8_t key) {
    return key >= '0' && key <= '9';
}
bool isLockKey(uint8_t key) {
    return key == 'L' || key == 'l';
}
bool isResetKey(uint8_t key) {
    return key == 'R' || key == 'r';
}

// A digit while the door is locked: one more digit of an attempt to open it.
void attempt(char key, int32_t& tryCount) {
    if (digitCount <= 3) {
        addDigit(key);
    }
    if (digitCount < 4) {
        return;
    }
    if (digitCount == 4 && isCodeCorrect() == 1) {
        unlock();
        reset();
        tryCount = 0;
        return;
    }
    ++tryCount;
    if (tryCount == kMaxTries) {
        sendToPanel("WAIT");
        pauseFor(kWaitPause);
        tryCount = 0;
    }
    reset();
}

void handleKey(uint8_t key, int32_t& tryCount) {
    if (isResetKey(key)) {
        reset();
    } else if (doorState == 0 && isDigitKey(key)) {
        if (digitCount <= 3) {
            addDigit(static_cast<char>(key));
        } else {
            reset();
        }
    } else if (doorState == 0 && isLockKey(key)) {
        if (isCodeValid() == 1) {
            lock();
        }
        reset();
    } else if (doorState == 1 && isDigitKey(key)) {
        attempt(static_cast<char>(key), tryCount);
    }
}

// Writes out what is left on both consoles, waiting for each at most
// kExitFlush, before the program ends.
void flushConsoles() {
    console.flush(kExitFlush);
    errors.flush(kExitFlush);
}

// The program takes no arguments. -h or --help alone prints what it is,
// --version alone the version; both give 0. Anything else is refused with 2.
// Nothing has started when this runs. -1: no arguments, start the lock.
int checkArguments(int argc, char** argv) {
    if (argc <= 1) {
        return -1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        console.put("Tumblerix " TUMBLERIX_VERSION "\n");
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        console.put(
            "usage: Tumblerix [--help | --version]\n"
            "The combination lock as a one-thread console program. It takes no arguments\n"
            "and runs until it is killed: keys from the control panel on 127.0.0.1 UDP\n"
            "port 9000, display texts to port 9001 of localhost.\n"
            "Exit status: 1 a socket cannot be opened (port 9000 taken); 2 an argument\n"
            "was given. SIGTERM, SIGINT and SIGHUP end it by that signal once the console\n"
            "has taken what is left (waiting at most two seconds for each output).\n");
        return 0;
    }
    const char* refused =
        std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0 ? argv[2] : argv[1];
    char line[ConsoleBuffer::kCapacity / 2];
    int n = std::snprintf(line, sizeof line,
                          "Tumblerix: takes no arguments, not \"%s\" (try --help)\n", refused);
    if (n >= static_cast<int>(sizeof line)) {
        // An argument too long for the line: the line is cut, but ends as one.
        n = static_cast<int>(sizeof line) - 1;
        line[n - 1] = '\n';
    }
    errors.put(line, n > 0 ? static_cast<size_t>(n) : 0);
    return 2;
}

// Ends the program with 1 and one line on standard error, after what the
// console still holds.
[[noreturn]] void fail(const char* what) {
    const char* why = std::strerror(errno);
    char line[256];
    std::snprintf(line, sizeof line, "Tumblerix: %s: %s\n", what, why);
    errors.put(line);
    flushConsoles();
    std::exit(1);
}

// The same for a socket: `what`, and the call that failed.
[[noreturn]] void failSocket(const char* what) {
    const int error = errno;
    char line[192];
    std::snprintf(line, sizeof line, "%s: %s failed", what, datagramSocketFailedCall());
    errno = error;
    fail(line);
}

// The lock loop; returns only by ending the program when a socket or the
// packet cannot be made.
[[noreturn]] void Tumblerix() {
    int32_t tryCount = 0;
    // Keys are taken from this host only: the panel runs beside the lock.
    InetAddress loopback = inetAddressGetLocalHost();
    if (loopback == nullptr) {
        fail("cannot resolve 127.0.0.1 for the key socket on port 9000");
    }
    DatagramSocket kbdSock = datagramSocketCreate(kKeyPort, loopback);
    if (kbdSock == nullptr) {
        failSocket("cannot open the key socket on 127.0.0.1 UDP port 9000");
    }
    DatagramPacket pkt = datagramPacketCreate();
    if (pkt == nullptr) {
        errno = ENOMEM;
        fail("cannot create the packet for keys from UDP port 9000");
    }
    dispSock = datagramSocketCreate(0, nullptr);
    if (dispSock == nullptr) {
        failSocket("cannot open the display socket that sends to UDP port 9001");
    }

    uint8_t buf[4];
    for (;;) {
        // Wait for a key, and while output is pending for the console to
        // take it; never block in a write.
        console.writeOut();
        stopIfAsked();
        pollfd ready[3] = {{kbdSock->descriptor, POLLIN, 0},
                           {console.pending() ? console.fd() : -1, POLLOUT, 0},
                           {stopPipe[0], POLLIN, 0}};
        const int polled = poll(ready, 3, -1);
        if (polled < 0 && stopSignal == 0) {
            // Fails again at once (EINTR too, with no stop signal to act
            // on): wait a little rather than spin.
            timespec pause{0, kPollRetryNs};
            nanosleep(&pause, nullptr);
        }
        if (polled <= 0 || ready[0].revents == 0) {
            continue;
        }
        pkt->buffer = buf;
        pkt->bufferSizeBytes = sizeof buf;
        int32_t bytes = datagramSocketReceive(kbdSock, pkt);
        if (bytes < 0) {
            // The datagram stays queued and polls readable at once: wait a
            // little before the next try rather than spin. Nothing is
            // printed for a network failure.
            timespec pause{0, kPollRetryNs};
            nanosleep(&pause, nullptr);
        }
        if (bytes <= 0) {
            continue;  // an empty datagram or a failed receive is no key
        }
        handleKey(buf[0], tryCount);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A console whose reader has gone must not end the lock: its writes fail
    // with EPIPE instead, and what they held is dropped.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    catchStopSignals();
    if (int status = checkArguments(argc, argv); status >= 0) {
        flushConsoles();
        return status;
    }
    unlock();
    Tumblerix();
}
