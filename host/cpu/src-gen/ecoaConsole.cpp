// The console ring, its writer thread, and the direct writes before it runs.
#include "ecoaConsole.h"

#include <errno.h>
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
// The writer sleeps at most this long when nothing asks for it sooner.
constexpr uint64_t kLongestSleepNs = 3600 * kSecondNs;
// What an exit gives the writer, and how often it looks meanwhile.
constexpr uint64_t kDrainNs = kSecondNs;
constexpr long kDrainPollNs = 1000000;
constexpr size_t kPrintRoom = 512;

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

uint64_t monotonicNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * kSecondNs + static_cast<uint64_t>(t.tv_nsec);
}

// Writes all of `bytes` to standard output, waiting as long as the reader
// takes. What cannot be written (the reader has gone: EPIPE, with SIGPIPE
// ignored; any other failure) is dropped.
void writeAll(const char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = write(STDOUT_FILENO, bytes, length);
        if (n > 0) {
            bytes += n;
            length -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            poll(&out, 1, -1);
        } else {
            return;
        }
    }
}

ecoaConsole_Ring consoleRing;  // zeros: empty
std::atomic<bool> writerRunning{false};
std::atomic<bool> writerAsleep{false};
std::atomic<bool> writerBusy{false};  // between taking records and having written them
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
    return ecoaConsole__Waiting(&consoleRing) || consoleRing.lost.load() != 0;
}

void sleepUntil(uint64_t deadlineNs) {
    writerBusy.store(false);
    writerAsleep.store(true);
    if (!somethingToWrite()) {
        timespec deadline{static_cast<time_t>(deadlineNs / kSecondNs),
                          static_cast<long>(deadlineNs % kSecondNs)};
        sem_clockwait(&writerWake, CLOCK_MONOTONIC, &deadline);
    }
    writerAsleep.store(false);
    writerBusy.store(true);
}

void* writerMain(void*) {
    static char batch[ECOA_CONSOLE_MAX_RECORD];
    for (;;) {
        const size_t taken = ecoaConsole__Take(&consoleRing, batch, sizeof batch);
        if (taken > 0) {
            writeAll(batch, taken);
            continue;
        }
        // Caught up: now the count of what was dropped, after the lines
        // that were kept.
        if (const uint32_t lost = ecoaConsole__Take_Lost(&consoleRing); lost > 0) {
            char line[64];
            const int n = std::snprintf(line, sizeof line, "console: %u lines lost\n",
                                        static_cast<unsigned>(lost));
            writeAll(line, static_cast<size_t>(n));
            continue;
        }
        const uint64_t now = monotonicNow();
        uint64_t next = now + kLongestSleepNs;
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

size_t ecoaConsole__Take(ecoaConsole_Ring* ring, char* out, size_t room) {
    uint32_t tail = ring->tail.load(std::memory_order_relaxed);
    size_t used = 0;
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
    }
    ring->tail.store(tail, std::memory_order_release);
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
    // The thread takes its signal mask from its creator: SIGRTMIN blocked
    // for the writer only, the caller's own mask as it was.
    sigset_t timerSignal;
    sigset_t before;
    sigemptyset(&timerSignal);
    sigaddset(&timerSignal, SIGRTMIN);
    pthread_sigmask(SIG_BLOCK, &timerSignal, &before);
    pthread_t writer;
    const int created = pthread_create(&writer, nullptr, writerMain, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (created != 0) {
        writerBusy.store(false);
        sem_destroy(&writerWake);
        return false;
    }
    pthread_detach(writer);
    writerRunning.store(true);
    return true;
}

void ecoaConsole__Write(const char* bytes, size_t length) {
    if (!writerRunning.load(std::memory_order_acquire)) {
        writeAll(bytes, length);
        return;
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

void ecoaConsole__Drain() {
    if (!writerRunning.load(std::memory_order_acquire)) {
        return;
    }
    const uint64_t end = monotonicNow() + kDrainNs;
    while (monotonicNow() < end) {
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
