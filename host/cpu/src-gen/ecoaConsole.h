// The console of the protection domain: every line it prints (and the bell)
// goes through here, so that no thread of the lock ever waits for a reader
// of standard output. A terminal stopped with Ctrl-S, a pipe nobody reads, a
// stalled log collector or a slow serial line must cost lines, never the
// lock's service.
//
// Mechanism: a caller copies one whole record (a line, or the bell) into a
// bounded ring of fixed-size slots and returns; it never waits and takes no
// lock: it claims its slots with one compare-and-swap on a 32-bit position
// (lock-free on the 32-bit target too) and publishes them with a release
// store. When the ring has no room the record is dropped whole and counted.
// One writer thread, of the lowest priority, takes the records in order and
// writes them to standard output with write(2): it is the only thread that
// ever blocks on the console. Once it has caught up (the ring is empty) after
// records were dropped it writes one line that counts them:
//   "console: <n> lines lost\n"
// (the bell counts as a line). Records whose write fails (a full disk, a
// reader gone) are lost and counted the same way; the count goes out once a
// write succeeds again, tried no more than ten times a second meanwhile.
// The writer is woken by the record that finds it asleep, so the bell
// reaches a live terminal at once. A record that finds the ring empty and
// the writer idle is written by its caller at once when the console takes
// it without waiting (poll, then one write of at most PIPE_BUF bytes), so
// that the bell reaches the console before the display text that follows it
// whenever the reader keeps up. Between records the writer sleeps until the
// time its periodic task asks for, at most a second.
//
// Before the writer runs (and in programs that never start it, such as the
// tests) every record is written directly, at once, by its caller: nothing
// is lost before start-up and lines keep their order; main starts the writer
// before anything else that prints.
//
// Use:
//   main: signal(SIGPIPE, SIG_IGN); ecoaConsole__Start(task); ...
//   anywhere: ecoaConsole__Line("Bind failed"); ecoaConsole__Print("%d\n", n);
//   before ending the process: ecoaConsole__Drain(); exit(1);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The ring: 512 slots of 128 bytes, 64 KiB in static storage, no heap. It
// holds about 600 lines of 100 bytes: the first burst of every rate-limited
// kind of line at once (31 kinds of 10 lines, some 30 KB) fits whole, and so
// do six seconds of an 11 KB/s serial console, a small share of the target's
// tens of MiB. A record takes ceil(length / 120) consecutive slots.
constexpr uint32_t ECOA_CONSOLE_SLOTS = 512;
constexpr uint32_t ECOA_CONSOLE_SLOT_BYTES = 120;
// The longest record: longer ones are dropped and counted (no line of the
// lock comes near it). Also the writer's batch of bytes per write(2).
constexpr uint32_t ECOA_CONSOLE_MAX_RECORD = 4096;

static_assert((ECOA_CONSOLE_SLOTS & (ECOA_CONSOLE_SLOTS - 1)) == 0,
              "positions wrap at 2^32, a multiple of the slot count");
static_assert(ECOA_CONSOLE_MAX_RECORD <= ECOA_CONSOLE_SLOTS * ECOA_CONSOLE_SLOT_BYTES,
              "the longest record fits the ring");

// A bounded multi-producer, single-consumer queue of whole records. The slot
// of position p (p mod the slot count) is free for p when its sequence number
// is p, and holds the first part of a published record at p when it is p + 1;
// the consumer frees slots in order, so a free last slot means the slots
// before it are free too. Each slot stores its sequence number less its own
// index, so that a ring of zeros (static storage, or value-initialised) is
// an empty ring.
struct ecoaConsole_Ring {
    struct Slot {
        std::atomic<uint32_t> sequence{0};  // less the slot's index
        uint32_t length = 0;                // of the whole record; meaningful in its first slot
        char bytes[ECOA_CONSOLE_SLOT_BYTES];
    };
    static_assert(sizeof(Slot) == 128, "slots of 128 bytes");

    Slot slots[ECOA_CONSOLE_SLOTS];
    std::atomic<uint32_t> head{0};  // next position to claim
    std::atomic<uint32_t> tail{0};  // next position to take; stored by the consumer alone
    std::atomic<uint32_t> lost{0};  // records dropped since the last count
};

// Copies `length` bytes as one record into `ring`; false when it was dropped
// (no room, or longer than ECOA_CONSOLE_MAX_RECORD) and counted. Any thread;
// never waits.
bool ecoaConsole__Put(ecoaConsole_Ring* ring, const char* bytes, size_t length);

// Moves whole records in order into `out` (of `room` bytes, at least
// ECOA_CONSOLE_MAX_RECORD) while they fit, and frees their slots; the number
// of bytes. 0 when no published record is waiting. The one consumer only.
// *records (when given) is the number of records moved.
size_t ecoaConsole__Take(ecoaConsole_Ring* ring, char* out, size_t room,
                         uint32_t* records = nullptr);

// True when a published record waits to be taken. The consumer only.
bool ecoaConsole__Waiting(const ecoaConsole_Ring* ring);

// The count of dropped records since the last call, and resets it.
uint32_t ecoaConsole__Take_Lost(ecoaConsole_Ring* ring);

// The writer's periodic work, called by the writer with the monotonic time in
// ns whenever it is idle; returns the monotonic time at which it wants to be
// called again.
typedef uint64_t (*ecoaConsole_Task)(uint64_t nowNs);

// Starts the writer thread with the platform's default attributes (the
// lowest priority, as the panel key listener) and SIGRTMIN blocked (timer
// expiries must reach only the timer signal thread). `task` may be null.
// False (and records keep being written directly) when the thread cannot be
// created; errno then says why. Once, from main, before any other thread that prints.
bool ecoaConsole__Start(ecoaConsole_Task task);

// Starts `body` (given no argument) as a detached thread with the platform's
// default attributes and SIGRTMIN blocked, so that timer expiries reach only
// the timer signal thread; the caller's own signal mask stays as it was.
// pthread_create's result: 0, or the error, when no thread was made.
int ecoaConsole__Create_Background_Thread(void* (*body)(void*));

// One record of the console: `length` bytes as they are.
void ecoaConsole__Write(const char* bytes, size_t length);
// `text` and a newline, as one record (as puts prints it).
void ecoaConsole__Line(const char* text);
// Formats like printf into one record of at most 511 bytes (longer ones are
// cut); nothing when formatting fails.
void ecoaConsole__Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Makes the writer run now (its task included), without waiting for it. Any
// thread; never waits.
void ecoaConsole__Wake();

// Gives the writer up to a second to write what waits, so that the last lines
// before an exit reach a reader who is there. Returns at once when the writer
// does not run. Call it, then exit.
void ecoaConsole__Drain();

// Ends the process with status 1 when the lock can serve no longer: drains
// the console, then writes one line (formatted like printf, at most 511
// bytes) on standard error, which names what failed.
[[noreturn]] void ecoaConsole__End(const char* format, ...) __attribute__((format(printf, 1, 2)));
