// A load of valid status requests from PD 0 to the lock's ELI port, sent as
// fast as the sending threads can (batches through sendmmsg) until stopped:
// every request the lock takes costs it a whole receive, dispatch and
// answer. The answers go to senders that take none.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace support {

class StatusFlood {
  public:
    // Starts `threads` senders, each on `cpu` alone (-1: wherever the
    // creating thread may run).
    explicit StatusFlood(int threads, int cpu = -1);
    ~StatusFlood() { stop(); }
    StatusFlood(const StatusFlood&) = delete;
    StatusFlood& operator=(const StatusFlood&) = delete;

    // Requests sent so far.
    uint64_t sent() const { return sent_; }
    // Stops and joins the senders; nothing is sent afterwards.
    void stop();

  private:
    void send(int cpu);

    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::vector<std::thread> threads_;
};

}  // namespace support
