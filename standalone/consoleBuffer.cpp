// The console of the standalone lock: see consoleBuffer.h.
#include "consoleBuffer.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Room kept for the line that counts lost records, so that it always fits:
// "console: 18446744073709551615 lines lost\n" and one record.
constexpr size_t kCountLineRoom = 42;

// A call that a signal interrupts is made again, but not for ever: one that
// fails with EINTR each time would otherwise spin.
constexpr int kInterruptedTries = 3;
constexpr long kRetryPauseNs = 10000000;  // after a write that takes nothing, 10 ms

// The monotonic time in milliseconds; false when the clock cannot be read.
bool monotonicMs(int64_t* ms) {
    timespec t{};
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
        return false;
    }
    *ms = static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    return true;
}

// One poll of `fd` for writing, waiting at most `waitMs` (0: not at all).
// True when a write would now make progress or fail at once (POLLERR,
// POLLHUP, POLLNVAL): the write then says which.
bool writable(int fd, int waitMs) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    int tries = kInterruptedTries;
    do {
        ready = poll(&p, 1, waitMs);
    } while (ready < 0 && errno == EINTR && --tries > 0);
    return ready > 0 && p.revents != 0;
}

}  // namespace

bool ConsoleBuffer::put(const char* text, size_t length) {
    return append(text, length, kCountLineRoom);
}

bool ConsoleBuffer::put(const char* text) {
    return put(text, std::strlen(text));
}

// Keeps the record when it fits with `reserve` bytes (and one record slot
// when `reserve` is not 0) to spare, else counts it as lost.
bool ConsoleBuffer::append(const char* text, size_t length, size_t reserve) {
    if (length == 0) {
        return true;
    }
    size_t spareRecords = reserve > 0 ? 1 : 0;
    if (length > kCapacity - reserve || end_ - head_ > kCapacity - reserve - length ||
        records_ + spareRecords >= kMaxRecords) {
        ++lost_;
        return false;
    }
    if (end_ + length > kCapacity) {
        // Move what is left to the front; at most kCapacity bytes, rarely.
        std::memmove(bytes_.data(), bytes_.data() + head_, end_ - head_);
        ready_ -= head_;
        end_ -= head_;
        head_ = 0;
    }
    std::memcpy(bytes_.data() + end_, text, length);
    size_t start = end_;
    end_ += length;
    lengths_[(firstRecord_ + records_) % kMaxRecords] = static_cast<uint16_t>(length);
    ++records_;
    // Through the last newline the bytes may go out; after it they are held
    // for the next line, unless too many already wait.
    for (size_t i = length; i > 0; --i) {
        if (text[i - 1] == '\n') {
            ready_ = start + i;
            break;
        }
    }
    if (end_ - ready_ >= kHoldLimit) {
        ready_ = end_;
    }
    return true;
}

void ConsoleBuffer::consume(size_t written) {
    head_ += written;
    writtenOfFirst_ += written;
    while (records_ > 0 && writtenOfFirst_ >= lengths_[firstRecord_]) {
        writtenOfFirst_ -= lengths_[firstRecord_];
        firstRecord_ = (firstRecord_ + 1) % kMaxRecords;
        --records_;
    }
    if (head_ == end_) {
        head_ = ready_ = end_ = 0;
    }
}

void ConsoleBuffer::dropAll() {
    lost_ += records_;
    records_ = 0;
    firstRecord_ = 0;
    writtenOfFirst_ = 0;
    head_ = ready_ = end_ = 0;
}

void ConsoleBuffer::writeOut() {
    int interrupted = 0;
    for (;;) {
        if (!pending()) {
            // Caught up: say what was lost, unless the last write failed (the
            // line would only be lost again, and counted, for ever).
            if (lost_ == 0 || !lastWriteOk_) {
                return;
            }
            char line[kCountLineRoom];
            int n = std::snprintf(line, sizeof line, "console: %llu lines lost\n",
                                  static_cast<unsigned long long>(lost_));
            lost_ = 0;
            append(line, static_cast<size_t>(n), 0);
            continue;
        }
        if (!writable(fd_, 0)) {
            return;
        }
        size_t n = std::min(ready_ - head_, kChunk);
        ssize_t written = write(fd_, bytes_.data() + head_, n);
        if (written > 0) {
            consume(static_cast<size_t>(written));
            lastWriteOk_ = true;
            continue;
        }
        if (written < 0 && errno == EINTR && ++interrupted < kInterruptedTries) {
            continue;
        }
        if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Interrupted again and again, or the shared description made
            // non-blocking by another program: the descriptor takes nothing
            // now. Tried again at the next writeOut, after a short pause, as
            // the descriptor still polls writable and the caller's loop would
            // come straight back.
            timespec pause{0, kRetryPauseNs};
            nanosleep(&pause, nullptr);
            return;
        }
        dropAll();
        lastWriteOk_ = false;
        return;
    }
}

bool ConsoleBuffer::flush(std::chrono::milliseconds limit) {
    ready_ = end_;
    // Waited for on the monotonic clock; when it cannot be read, each wait
    // is charged its whole slice, so the flush still ends within `limit`.
    constexpr int64_t kSliceMs = 100;
    int64_t left = limit.count();
    int64_t before = 0;
    bool clocked = monotonicMs(&before);
    for (;;) {
        writeOut();
        if (!pending()) {
            return true;
        }
        if (left <= 0) {
            return false;
        }
        const int64_t slice = left < kSliceMs ? left : kSliceMs;
        writable(fd_, static_cast<int>(slice));
        int64_t now = 0;
        if (clocked && monotonicMs(&now)) {
            left -= now - before;
            before = now;
        } else {
            clocked = false;
            left -= slice;
        }
    }
}
