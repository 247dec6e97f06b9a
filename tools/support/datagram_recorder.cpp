// Datagrams recorded (or only counted) in the background.
#include "datagram_recorder.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>

namespace support {

// Records the datagrams of one port on a background thread, while callers wait on or copy what it
// has gathered. The loop takes each datagram from the endpoint, updates the figures, the last
// datagram and the marks under the mutex, then wakes the waiters, who test their own condition
// again. Members are initialised in declaration order, so the buffer size is read before the
// options are moved, and the marks are sized from the moved copy. The thread starts last, once
// everything it touches exists.
DatagramRecorder::DatagramRecorder(uint16_t port, RecorderOptions options)
    : endpoint_(port, options.receiveBufferBytes),
      options_(std::move(options)),
      marked_(options_.marks.size(), false) {
    if (endpoint_.ok()) {
        // The thread starts with every signal blocked (a new thread keeps its
        // creator's mask): a signal that a program under test takes in a
        // thread of its own, such as its timers' SIGRTMIN, never lands here.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        recorder_ = std::thread([this] { recordLoop(); });
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
}

// The join must end before the members go, since the loop uses them. If the endpoint failed, no
// thread was started and there is nothing to join.
DatagramRecorder::~DatagramRecorder() {
    stop_ = true;
    if (recorder_.joinable()) {
        recorder_.join();
    }
}

void DatagramRecorder::recordLoop() {
    // Bounds each receive, so on a quiet port the loop sees stop_ within about 20 ms.
    constexpr std::chrono::milliseconds kStopCheck(20);
    // Count-only: one buffer, reused, never cleared between datagrams.
    Bytes buffer(options_.countOnly ? 65536 : 0);
    while (!stop_) {
        std::optional<Datagram> d;
        long received = 0;
        if (options_.countOnly) {
            received = endpoint_.receive(buffer.data(), buffer.size(), kStopCheck);
            // Only a negative result means nothing to record; 0 goes on and counts as a datagram
            // of no bytes.
            if (received < 0) {
                continue;
            }
        } else {
            d = endpoint_.receive(kStopCheck);
            if (!d) {
                continue;
            }
        }
        const uint8_t* data = d ? d->data.data() : buffer.data();
        const size_t size = d ? d->data.size() : static_cast<size_t>(received);
        // The searchable copy is made before the lock is taken, and only if there are marks to
        // look for.
        const std::string text = options_.marks.empty() ? "" : std::string(data, data + size);
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        bytes_ += size;
        lastAt_ = std::chrono::steady_clock::now();
        last_.assign(data, data + size);
        for (size_t i = 0; i < options_.marks.size(); ++i) {
            // A mark once seen stays seen. Each datagram is searched alone, so a mark split over
            // two is not found.
            marked_[i] = marked_[i] || text.find(options_.marks[i]) != std::string::npos;
        }
        if (d) {
            // Must follow the last use of data, which points into d.
            datagrams_.push_back(std::move(*d));
        }
        arrived_.notify_all();
    }
}

// Counts from construction, not from this call: with 3 already arrived, n = 5 waits for two more.
bool DatagramRecorder::waitForCount(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return count_ >= n; });
}

std::optional<size_t> DatagramRecorder::waitFor(const std::string& text,
                                                std::chrono::milliseconds timeout, size_t from) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<size_t> found;
    arrived_.wait_for(lock, timeout, [&] {
        for (size_t i = from; i < datagrams_.size(); ++i) {
            if (datagrams_[i].text().find(text) != std::string::npos) {
                found = i;
                return true;
            }
        }
        // The max keeps a start beyond the end: from = 10 with 4 recorded stays 10.
        from = std::max(from, datagrams_.size());  // look at each datagram once
        return false;
    });
    return found;
}

bool DatagramRecorder::waitForMark(const std::string& mark, std::chrono::milliseconds timeout) {
    size_t i = 0;
    while (i < options_.marks.size() && options_.marks[i] != mark) {
        ++i;
    }
    if (i == options_.marks.size()) {
        return false;
    }
    // The search above needs no lock because options_ is const.
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return marked_[i]; });
}

std::vector<Datagram> DatagramRecorder::datagrams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
}

std::vector<std::string> DatagramRecorder::texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Datagram& d : datagrams_) {
        out.push_back(d.text());
    }
    return out;
}

size_t DatagramRecorder::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

uint64_t DatagramRecorder::bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

std::string DatagramRecorder::lastText() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::string(last_.begin(), last_.end());
}

std::chrono::steady_clock::time_point DatagramRecorder::lastArrival() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastAt_;
}

}  // namespace support
