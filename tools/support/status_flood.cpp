// The status-request load: one connected socket and one prepared batch a
// sender.
#include "status_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "eli_codec.h"
#include "wire_facts.h"

namespace support {

namespace {

constexpr unsigned kBatch = 64;

}  // namespace

StatusFlood::StatusFlood(int threads, int cpu) {
    for (int t = 0; t < threads; ++t) {
        threads_.emplace_back([this, cpu] { send(cpu); });
    }
}

void StatusFlood::stop() {
    stop_ = true;
    for (auto& t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
}

void StatusFlood::send(int cpu) {
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);  // this thread only
    }
    // Connected: the answers, from the lock's own socket, are refused here.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(kPdPort);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    uint16_t counter = 0;
    Bytes request = fragmentMessage(statusRequest(0), 0, 1, counter)[0];
    iovec iov{request.data(), request.size()};
    std::vector<mmsghdr> batch(kBatch);
    for (auto& m : batch) {
        m.msg_hdr = msghdr{};
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
    }
    while (!stop_) {
        const int n = sendmmsg(fd, batch.data(), kBatch, 0);
        sent_ += n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    close(fd);
}

}  // namespace support
