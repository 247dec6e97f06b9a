// Records every datagram that arrives on one loopback UDP port, on a thread
// of its own, so that a test can drive the code under test and then wait for
// and look at what it sent (display texts on 9001, log lines on 60421) in
// order of arrival.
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

#include "support_namespace.h"
#include "udp_endpoint.h"

namespace support {

class DatagramRecorder {
  public:
    // Binds 127.0.0.1:port and starts recording. Check ok().
    explicit DatagramRecorder(uint16_t port);
    ~DatagramRecorder();
    DatagramRecorder(const DatagramRecorder&) = delete;
    DatagramRecorder& operator=(const DatagramRecorder&) = delete;

    bool ok() const { return endpoint_.ok(); }

    // Waits until at least `n` datagrams have arrived in all.
    bool waitForCount(size_t n, std::chrono::milliseconds timeout);

    // Waits for a datagram whose text contains `text`, at index `from` or
    // later; its index, or nothing when `timeout` passes first.
    std::optional<size_t> waitFor(const std::string& text, std::chrono::milliseconds timeout,
                                  size_t from = 0);

    // Everything recorded so far, in order of arrival.
    std::vector<Datagram> datagrams();
    std::vector<std::string> texts();
    size_t size();

  private:
    void recordLoop();

    UdpEndpoint endpoint_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Datagram> datagrams_;
    std::thread recorder_;
};

}  // namespace support
