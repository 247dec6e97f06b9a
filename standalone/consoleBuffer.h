// The console of the standalone lock: output that never stops the lock.
//
// The lock is one thread. A plain write to a console nobody reads (a pipe
// whose reader stalls, a terminal stopped with Ctrl-S, a frozen remote
// session) blocks once the kernel's buffer is full, and then no key is
// answered until someone reads. So every piece of output (a door line, the
// bell, any other text) is put here as one record, and the lock's loop hands
// the console what it takes without ever waiting on it:
//
// - A record is kept whole or dropped whole: when the buffer has no room for
//   it, it is dropped and counted. No partial record is ever dropped for
//   lack of room.
// - writeOut() writes only after a poll with a zero time-out says the
//   descriptor is writable, and at most kChunk bytes at a time. A pipe that
//   polls writable has a free page, and a write of at most PIPE_BUF bytes to
//   it cannot block. A short write keeps the rest for the next call.
// - The lock's loop waits for the next key with poll() on the key socket
//   and, while pending() is true, on the console too, so that what the
//   reader did not take yet goes out as soon as it does, key or no key.
// - Once the reader has caught up (nothing left to write), one record
//   "console: N lines lost\n" says how many records were dropped since the
//   last such line; a dropped bell counts as one line, as a door line does.
// - A write that fails (EPIPE from a pipe whose reader has gone, EIO from a
//   hung-up terminal, anything but EINTR or EAGAIN) drops everything buffered
//   and counts it: what cannot be written is lost, the lock goes on. A write
//   that takes nothing (EINTR, EAGAIN) keeps the bytes and pauses 10 ms.
//   SIGPIPE must be ignored by the program for EPIPE to arrive as an error.
// - Bytes after the last newline are held until a newline follows, as a
//   line-buffered stream holds them (a bell goes out with the next line), or
//   until kHoldLimit of them are waiting.
//
// The descriptor is never switched to O_NONBLOCK: its open file description
// may be shared with the shell or other programs, which would then see
// their own writes fail.
//
// A terminal: a tty polls writable only while fewer than a few hundred
// characters wait in its output queue and it has room. A terminal stopped
// with Ctrl-S has no room and polls not writable, so output waits here (then
// drops) instead of blocking the lock. A write of kChunk bytes to a terminal
// that polls writable fits in its room on ordinary drivers (a serial
// driver's transmit buffer is some kilobytes), so it returns without waiting
// for a slow line. The limits, honestly: the poll and the write are two
// calls, so a terminal stopped between them, or another program that fills
// a shared pipe between them, makes that one write block until the reader
// goes on; and a driver whose room is smaller than kChunk (plus the carriage
// returns its output processing adds) makes a write wait while the line
// sends the difference. A plain file always polls writable and its writes do
// not wait for a reader.
//
// Use: one ConsoleBuffer per descriptor, with static storage, from one thread.
//   console.put("The door is OPEN...\n"); console.writeOut();
//   ... poll(..., {console.fd(), POLLOUT} while console.pending()) ...
//   before exit: console.flush(limit);
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

class ConsoleBuffer {
  public:
    static constexpr size_t kCapacity = 4096;    // bytes held at most
    static constexpr size_t kMaxRecords = 1024;  // records held at most
    static constexpr size_t kChunk = 256;        // the most one write hands over
    // Bytes after the last newline that are held at most before they go out
    // without one (a line-buffered stream writes them when its buffer fills).
    // Fewer than the records held, so that held bells never fill every slot
    // and keep a line from coming that would let them go.
    static constexpr size_t kHoldLimit = 512;
    static_assert(kHoldLimit <= kMaxRecords / 2 && kHoldLimit <= kCapacity / 2);

    explicit ConsoleBuffer(int fd) : fd_(fd) {}
    ConsoleBuffer(const ConsoleBuffer&) = delete;
    ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;

    // Appends the `length` bytes of `text` as one record: true. When there is
    // no room for all of them, keeps none, counts the record as lost and
    // gives false. An empty record is no record (true). Writes nothing.
    bool put(const char* text, size_t length);
    bool put(const char* text);  // a terminated text

    // Writes out, without waiting, what the descriptor takes now; then, when
    // nothing is left to write and records were lost, appends and writes the
    // line that counts them.
    void writeOut();

    // True while bytes wait that the descriptor should take now: poll it for
    // POLLOUT and call writeOut() when it is writable.
    bool pending() const { return ready_ > head_; }

    // Before exit: releases the held bytes too, then writes out, waiting for
    // the descriptor at most `limit`. True when nothing is left unwritten.
    bool flush(std::chrono::milliseconds limit);

    int fd() const { return fd_; }
    // Records lost since the last line that counted them.
    uint64_t lost() const { return lost_; }

  private:
    bool append(const char* text, size_t length, size_t reserve);
    void consume(size_t written);
    void dropAll();

    int fd_;
    std::array<char, kCapacity> bytes_{};
    size_t head_ = 0;                              // the first byte not yet written
    size_t ready_ = 0;                             // bytes before this may be written now
    size_t end_ = 0;                               // the end of the buffered bytes
    std::array<uint16_t, kMaxRecords> lengths_{};  // of the buffered records, a ring
    size_t firstRecord_ = 0;
    size_t records_ = 0;
    size_t writtenOfFirst_ = 0;  // bytes of the first record already written
    uint64_t lost_ = 0;
    bool lastWriteOk_ = true;  // false after a failed write, until one succeeds
};
