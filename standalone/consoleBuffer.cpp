// The console of the standalone lock: see consoleBuffer.h.
#include "consoleBuffer.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Room kept for the line that counts lost records, so that it always fits:
// "console: 18446744073709551615 lines lost\n" and one record.
constexpr size_t kCountLineRoom = 42;

// One poll of `fd` for writing, waiting at most `waitMs` (0: not at all).
// True when a write would now make progress or fail at once (POLLERR,
// POLLHUP, POLLNVAL): the write then says which.
bool writable(int fd, int waitMs) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&p, 1, waitMs);
    } while (ready < 0 && errno == EINTR);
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
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Another program made the shared description non-blocking: the
            // descriptor takes nothing now; try again when it polls writable.
            return;
        }
        dropAll();
        lastWriteOk_ = false;
        return;
    }
}

bool ConsoleBuffer::flush(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    ready_ = end_;
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        writeOut();
        if (!pending()) {
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        writable(fd_, static_cast<int>(left.count()));
    }
}
