// The console ring, its writer thread, and the direct writes before it runs.
#include "ecoaConsole.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "producers never wait, on the 32-bit target too");

namespace {

constexpr uint32_t kSlotMask = ECOA_CONSOLE_SLOTS - 1;
constexpr uint64_t kSecondNs = 1000000000ull;
// The writer sleeps at most this long when nothing asks for it sooner: a
// wake whose post the platform refused costs a record at most this delay.
constexpr uint64_t kLongestSleepNs = kSecondNs;
// What an exit gives the writer, and how often it looks meanwhile.
constexpr uint64_t kDrainNs = kSecondNs;
constexpr long kDrainPollNs = 1000000;
constexpr size_t kPrintRoom = 512;
constexpr int kStalledWrites = 8;
// How long the writer sleeps between looks while the clock cannot be read.
constexpr long kClocklessSleepNs = 10000000;
// After a failed write the writer tries again no sooner than this (the
// records that come meanwhile are tried, dropped and counted), so that a
// console that keeps failing costs no processor.
constexpr uint64_t kRetryNs = kSecondNs / 10;

ecoaConsole_Ring::Slot& slotAt(ecoaConsole_Ring* ring, uint32_t position) {
    return ring->slots[position & kSlotMask];
}

uint32_t sequenceAt(const ecoaConsole_Ring* ring, uint32_t position,
                    std::memory_order order = std::memory_order_acquire) {
    const uint32_t index = position & kSlotMask;
    return ring->slots[index].sequence.load(order) + index;
}

void setSequenceAt(ecoaConsole_Ring* ring, uint32_t position, uint32_t sequence,
                   std::memory_order order = std::memory_order_release) {
    const uint32_t index = position & kSlotMask;
    ring->slots[index].sequence.store(sequence - index, order);
}

uint32_t slotsFor(size_t length) {
    return static_cast<uint32_t>((length + ECOA_CONSOLE_SLOT_BYTES - 1) / ECOA_CONSOLE_SLOT_BYTES);
}

// The monotonic time; when the clock cannot be read, the last reading, and
// clockFailed is set until a reading succeeds (a deadline computed from a
// stale reading has passed already: waits then sleep a fixed time instead).
std::atomic<bool> clockFailed{false};

uint64_t monotonicNow() {
    // Whole seconds: a 64-bit atomic is no lock-free word on the 32-bit
    // target, and the fallback needs no finer time.
    static std::atomic<uint32_t> lastSeconds{0};
    timespec t{};
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
        clockFailed.store(true, std::memory_order_relaxed);
        return static_cast<uint64_t>(lastSeconds.load(std::memory_order_relaxed)) * kSecondNs;
    }
    clockFailed.store(false, std::memory_order_relaxed);
    lastSeconds.store(static_cast<uint32_t>(t.tv_sec), std::memory_order_relaxed);
    return static_cast<uint64_t>(t.tv_sec) * kSecondNs + static_cast<uint64_t>(t.tv_nsec);
}

// Writes all of `bytes` to standard output, waiting as long as the reader
// takes. False when some could not be written (the reader has gone: EPIPE,
// with SIGPIPE ignored; a full disk; any other failure): the rest is dropped.
bool writeAll(const char* bytes, size_t length) {
    // Writes that make no progress, one after another: a console that keeps
    // answering EINTR or EAGAIN (and polls writable) is a failing one, not a
    // reason to spin.
    int stalled = 0;
    while (length > 0) {
        const ssize_t n = write(STDOUT_FILENO, bytes, length);
        if (n > 0) {
            bytes += n;
            length -= static_cast<size_t>(n);
            stalled = 0;
        } else if (++stalled > kStalledWrites) {
            return false;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            if (poll(&out, 1, -1) < 0 && errno != EINTR) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Writes `length` bytes at once when standard output takes them without
// waiting: a short record, and a descriptor that polls writable (a pipe then
// takes up to PIPE_BUF whole). The bytes written (0 when none).
size_t writeIfReady(const char* bytes, size_t length) {
    if (length > PIPE_BUF) {
        return 0;
    }
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) {
        return 0;
    }
    const ssize_t n = write(STDOUT_FILENO, bytes, length);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

ecoaConsole_Ring consoleRing;  // zeros: empty
std::atomic<bool> writerRunning{false};
std::atomic<bool> writerAsleep{false};
std::atomic<bool> writerBusy{false};  // between taking records and having written them
// Since a write failed and until one succeeds: the count of lost records
// then waits for the next try instead of being tried at once.
bool writerFailing = false;
sem_t writerWake;
ecoaConsole_Task writerTask = nullptr;

// The wake needs no lock: a record is published (or a drop counted) with a
// sequentially consistent store before its producer looks whether the writer
// sleeps, and the writer says it sleeps before it looks at the ring once more
// with a sequentially consistent load. In the single order of those
// operations one of the two sees the other: the writer finds the record, or
// the producer finds it asleep and posts.
void wakeIfAsleep() {
    if (writerAsleep.exchange(false)) {
        sem_post(&writerWake);
    }
}

bool somethingToWrite() {
    return ecoaConsole__Waiting(&consoleRing) || (!writerFailing && consoleRing.lost.load() != 0);
}

// A write of `records` records failed: they are lost, and counted.
void lose(uint32_t records) {
    consoleRing.lost.fetch_add(records);
    writerFailing = true;
}

void sleepUntil(uint64_t deadlineNs) {
    writerBusy.store(false);
    writerAsleep.store(true);
    if (!somethingToWrite()) {
        timespec deadline{static_cast<time_t>(deadlineNs / kSecondNs),
                          static_cast<long>(deadlineNs % kSecondNs)};
        if (clockFailed.load(std::memory_order_relaxed)) {
            timespec pause{0, kClocklessSleepNs};
            nanosleep(&pause, nullptr);
        } else if (sem_clockwait(&writerWake, CLOCK_MONOTONIC, &deadline) != 0 &&
                   (errno != ETIMEDOUT || monotonicNow() < deadlineNs)) {
            // The wait failed (a time-out before its deadline too): pause
            // rather than come round again at once.
            timespec pause{0, static_cast<long>(kRetryNs)};
            nanosleep(&pause, nullptr);
        }
    }
    writerAsleep.store(false);
    writerBusy.store(true);
}

void* writerMain(void*) {
    static char batch[ECOA_CONSOLE_MAX_RECORD];
    uint64_t retryAt = 0;
    for (;;) {
        uint32_t records = 0;
        const size_t taken = ecoaConsole__Take(&consoleRing, batch, sizeof batch, &records);
        if (taken > 0) {
            if (!writeAll(batch, taken)) {
                lose(records);
                retryAt = monotonicNow() + kRetryNs;
            }
            continue;
        }
        uint64_t now = monotonicNow();
        if (writerFailing && now >= retryAt) {
            writerFailing = false;  // try the count again
        }
        // Caught up: now the count of what was dropped, after the lines
        // that were kept. A count that cannot be written is kept whole.
        if (!writerFailing) {
            if (const uint32_t lost = ecoaConsole__Take_Lost(&consoleRing); lost > 0) {
                char line[64];
                const int n = std::snprintf(line, sizeof line, "console: %u lines lost\n",
                                            static_cast<unsigned>(lost));
                if (!writeAll(line, static_cast<size_t>(n))) {
                    lose(lost);
                    retryAt = monotonicNow() + kRetryNs;
                }
                continue;
            }
        }
        now = monotonicNow();
        uint64_t next = writerFailing ? retryAt : now + kLongestSleepNs;
        if (writerTask != nullptr) {
            const uint64_t wanted = writerTask(now);
            next = wanted < next ? wanted : next;
        }
        if (somethingToWrite()) {
            continue;  // the task printed
        }
        sleepUntil(next);
    }
}

}  // namespace

bool ecoaConsole__Put(ecoaConsole_Ring* ring, const char* bytes, size_t length) {
    if (length == 0) {
        return true;
    }
    if (length > ECOA_CONSOLE_MAX_RECORD) {
        ring->lost.fetch_add(1);
        return false;
    }
    const uint32_t count = slotsFor(length);
    uint32_t position = ring->head.load(std::memory_order_relaxed);
    for (;;) {
        const uint32_t last = position + count - 1;
        const auto ahead = static_cast<int32_t>(sequenceAt(ring, last) - last);
        if (ahead < 0) {
            // The last slot still holds a record of the lap before: full.
            ring->lost.fetch_add(1);
            return false;
        }
        if (ahead > 0) {
            position = ring->head.load(std::memory_order_relaxed);  // taken meanwhile
        } else if (ring->head.compare_exchange_weak(position, position + count,
                                                    std::memory_order_relaxed)) {
            break;
        }
    }
    size_t copied = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t part = length - copied < ECOA_CONSOLE_SLOT_BYTES
                                ? length - copied
                                : static_cast<size_t>(ECOA_CONSOLE_SLOT_BYTES);
        std::memcpy(slotAt(ring, position + i).bytes, bytes + copied, part);
        copied += part;
    }
    slotAt(ring, position).length = static_cast<uint32_t>(length);
    setSequenceAt(ring, position, position + 1, std::memory_order_seq_cst);  // published
    return true;
}

bool ecoaConsole__Waiting(const ecoaConsole_Ring* ring) {
    const uint32_t tail = ring->tail.load(std::memory_order_relaxed);
    return sequenceAt(ring, tail, std::memory_order_seq_cst) == tail + 1;
}

size_t ecoaConsole__Take(ecoaConsole_Ring* ring, char* out, size_t room, uint32_t* records) {
    uint32_t tail = ring->tail.load(std::memory_order_relaxed);
    size_t used = 0;
    uint32_t taken = 0;
    while (sequenceAt(ring, tail) == tail + 1) {
        const uint32_t length = slotAt(ring, tail).length;
        if (length > room - used) {
            break;
        }
        const uint32_t count = slotsFor(length);
        size_t copied = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const size_t part = length - copied < ECOA_CONSOLE_SLOT_BYTES
                                    ? length - copied
                                    : static_cast<size_t>(ECOA_CONSOLE_SLOT_BYTES);
            std::memcpy(out + used + copied, slotAt(ring, tail + i).bytes, part);
            copied += part;
        }
        // In order: a producer that finds the last slot of its claim free
        // may take the ones before it too.
        for (uint32_t i = 0; i < count; ++i) {
            setSequenceAt(ring, tail + i, tail + i + ECOA_CONSOLE_SLOTS);
        }
        tail += count;
        used += length;
        ++taken;
    }
    ring->tail.store(tail, std::memory_order_release);
    if (records != nullptr) {
        *records = taken;
    }
    return used;
}

uint32_t ecoaConsole__Take_Lost(ecoaConsole_Ring* ring) {
    return ring->lost.exchange(0, std::memory_order_relaxed);
}

bool ecoaConsole__Start(ecoaConsole_Task task) {
    if (writerRunning.load()) {
        return true;
    }
    if (sem_init(&writerWake, 0, 0) != 0) {
        return false;
    }
    writerTask = task;
    writerBusy.store(true);
    if (const int created = ecoaConsole__Create_Background_Thread(writerMain); created != 0) {
        writerBusy.store(false);
        sem_destroy(&writerWake);
        errno = created;
        return false;
    }
    writerRunning.store(true);
    return true;
}

int ecoaConsole__Create_Background_Thread(void* (*body)(void*)) {
    // The thread takes its signal mask from its creator: SIGRTMIN blocked
    // for the new thread only, the caller's own mask as it was.
    sigset_t timerSignal;
    sigset_t before;
    sigemptyset(&timerSignal);
    sigaddset(&timerSignal, SIGRTMIN);
    pthread_sigmask(SIG_BLOCK, &timerSignal, &before);
    pthread_t thread;
    const int created = pthread_create(&thread, nullptr, body, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (created == 0) {
        pthread_detach(thread);
    }
    return created;
}

void ecoaConsole__Write(const char* bytes, size_t length) {
    if (!writerRunning.load(std::memory_order_acquire)) {
        writeAll(bytes, length);
        return;
    }
    // Nothing of the lock's waits and the writer idles: a record that the
    // console takes at once goes out at once (the bell before the display
    // text that follows it), in order with everything before it.
    if (!writerBusy.load() && consoleRing.head.load() == consoleRing.tail.load() &&
        consoleRing.lost.load() == 0) {
        const size_t written = writeIfReady(bytes, length);
        bytes += written;
        length -= written;
        if (length == 0) {
            return;
        }
    }
    ecoaConsole__Put(&consoleRing, bytes, length);
    wakeIfAsleep();
}

void ecoaConsole__Line(const char* text) {
    ecoaConsole__Print("%s\n", text);
}

void ecoaConsole__Print(const char* format, ...) {
    char line[kPrintRoom];
    va_list args;
    va_start(args, format);
    const int produced = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (produced < 0) {
        return;
    }
    const size_t length = static_cast<size_t>(produced) < sizeof line
                              ? static_cast<size_t>(produced)
                              : sizeof line - 1;
    ecoaConsole__Write(line, length);
}

void ecoaConsole__Wake() {
    if (writerRunning.load(std::memory_order_acquire)) {
        wakeIfAsleep();
    }
}

void ecoaConsole__End(const char* format, ...) {
    ecoaConsole__Drain();
    char line[kPrintRoom];
    va_list args;
    va_start(args, format);
    const int produced = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (produced > 0) {
        const size_t length = static_cast<size_t>(produced) < sizeof line
                                  ? static_cast<size_t>(produced)
                                  : sizeof line - 1;
        // Standard error: no ring, and the reason must not wait behind it.
        while (write(STDERR_FILENO, line, length) < 0 && errno == EINTR) {
        }
    }
    _exit(1);
}

void ecoaConsole__Drain() {
    if (!writerRunning.load(std::memory_order_acquire)) {
        return;
    }
    // Bounded by the looks too: a clock that cannot be read stands still.
    const uint64_t end = monotonicNow() + kDrainNs;
    for (uint64_t looks = 0; looks < kDrainNs / kDrainPollNs && monotonicNow() < end; ++looks) {
        const bool empty = consoleRing.head.load() == consoleRing.tail.load() &&
                           consoleRing.lost.load() == 0 && !writerBusy.load();
        if (empty) {
            return;
        }
        wakeIfAsleep();
        timespec pause{0, kDrainPollNs};
        nanosleep(&pause, nullptr);
    }
}
