// Records every datagram that arrives on one loopback UDP port, on a thread
// of its own, so that a test can drive the code under test and then wait for
// and look at what it sent (display texts on 9001, log lines on 60421) in
// order of arrival.
//
// Count-only, it keeps nothing of what arrives but the figures (datagrams,
// bytes), the last datagram and when it came, and whether each of a few
// texts named beforehand (marks) has been seen: a listener whose memory
// stays the same however long a flood lasts.
//
// Every function may be called from any thread; one mutex guards what the
// recording thread writes. That thread blocks every signal, so a signal the
// program under test directs at the process is never taken there.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "udp_endpoint.h"

namespace support {

struct RecorderOptions {
    // Keep no datagram: only the figures, the last one and the marks.
    bool countOnly = false;
    // Count-only: texts whose first arrival (in a datagram holding them) is
    // noted, for waitForMark.
    std::vector<std::string> marks;
    // Above 0: the receive buffer asked for (as UdpEndpoint takes it), for a
    // listener that must not lose the answers to a flood.
    int receiveBufferBytes = 0;
};

class DatagramRecorder {
  public:
    // Binds 127.0.0.1:port and starts recording. Check ok().
    explicit DatagramRecorder(uint16_t port, RecorderOptions options = {});
    ~DatagramRecorder();
    DatagramRecorder(const DatagramRecorder&) = delete;
    DatagramRecorder& operator=(const DatagramRecorder&) = delete;

    bool ok() const { return endpoint_.ok(); }
    uint16_t port() const { return endpoint_.port(); }  // the one bound (a chosen one for 0)

    // Waits until at least `n` datagrams have arrived in all (counted in
    // either mode); false when `timeout` passes first.
    bool waitForCount(size_t n, std::chrono::milliseconds timeout);

    // Waits for a datagram whose text contains `text`, at index `from` or
    // later; its index, or nothing when `timeout` passes first. Recording
    // mode only: count-only, nothing is found (see waitForMark).
    std::optional<size_t> waitFor(const std::string& text, std::chrono::milliseconds timeout,
                                  size_t from = 0);

    // Count-only: waits until a datagram holding `mark` (one of the marks
    // given at construction) has arrived since recording began; at once when
    // one already has. False when `timeout` passes first, or for a text that
    // is not a mark.
    bool waitForMark(const std::string& mark, std::chrono::milliseconds timeout);

    // Everything recorded so far, in order of arrival (empty when count-only).
    std::vector<Datagram> datagrams();
    std::vector<std::string> texts();

    // Datagrams and bytes arrived so far, in either mode.
    size_t size();
    uint64_t bytes();

    // The text of the last datagram that arrived and when it did (on the
    // steady clock); empty and the recorder's start before any has.
    std::string lastText();
    std::chrono::steady_clock::time_point lastArrival();

  private:
    void recordLoop();

    UdpEndpoint endpoint_;
    const RecorderOptions options_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // guards everything below
    std::condition_variable arrived_;
    std::vector<Datagram> datagrams_;
    size_t count_ = 0;
    uint64_t bytes_ = 0;
    Bytes last_;
    std::chrono::steady_clock::time_point lastAt_ = std::chrono::steady_clock::now();
    std::vector<bool> marked_;  // one a mark, in the order of options_.marks
    std::thread recorder_;
};

}  // namespace support
