// A UDP socket on loopback for tests, tools and benchmarks: plays the panel,
// the peer platform or the monitoring endpoint, with receive time-outs so
// that a caller fails or goes on instead of hanging.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace support {

using Bytes = std::vector<uint8_t>;

struct Datagram {
    Bytes data;
    uint16_t senderPort = 0;
    uint32_t senderAddress = 0;  // network order, as in a socket address
    std::chrono::steady_clock::time_point arrival;
    std::string text() const { return std::string(data.begin(), data.end()); }
};

class UdpEndpoint {
  public:
    // Binds 127.0.0.1:port (0: a port the system chooses). Check ok(); when
    // it fails, errno says why. A `receiveBufferBytes` above 0 asks for that
    // receive buffer before binding: beyond the system's limit where this
    // process may (SO_RCVBUFFORCE, as root), within it otherwise.
    explicit UdpEndpoint(uint16_t port = 0, int receiveBufferBytes = 0);
    ~UdpEndpoint();
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint16_t port() const { return port_; }

    // Sends one datagram to 127.0.0.1:port; true when the whole datagram went.
    bool sendTo(uint16_t port, const Bytes& data) const;
    bool sendTo(uint16_t port, const std::string& text) const;
    bool sendTo(uint16_t port, const uint8_t* data, size_t size) const;

    // Waits at most `timeout` for one datagram (up to 65536 bytes).
    std::optional<Datagram> receive(std::chrono::milliseconds timeout) const;
    // The same into `into` (its storage reused from call to call): true when
    // a datagram came, `into` then holding exactly its bytes.
    bool receive(Bytes& into, std::chrono::milliseconds timeout) const;
    // The same into `size` bytes at `buffer`, nothing else touched (a
    // longer datagram is cut): its length, or -1 when none came in time.
    long receive(uint8_t* buffer, size_t size, std::chrono::milliseconds timeout) const;

    // Every datagram that arrives within `window` of the last one (or of the
    // call), until `window` passes quietly.
    std::vector<Datagram> drain(std::chrono::milliseconds window) const;

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Counts the open descriptors of this process.
int openDescriptorCount();

// The kernel's figures of the UDP socket of this network namespace bound to
// local `port` (/proc/net/udp): the bytes in its receive queue and how many
// datagrams it dropped. Nothing when no socket is bound to it.
struct UdpSocketState {
    uint64_t queued = 0;
    uint64_t drops = 0;
};
std::optional<UdpSocketState> udpSocketState(uint16_t port);
// Only the bytes in that socket's receive queue; nothing when none is bound.
std::optional<uint32_t> udpReceiveQueue(uint16_t port);

// The local ports of the UDP sockets that process `pid` and the processes
// it started hold (from /proc/<pid>/fd and /proc/net/udp), in no order:
// where its datagrams come from. Empty when it holds none or is gone.
std::vector<uint16_t> udpPortsOfProcess(pid_t pid);

// Waits until some socket of this network namespace is bound to UDP `port`
// (read from /proc/net/udp): a program under test is ready for datagrams.
bool waitUntilUdpBound(uint16_t port, std::chrono::milliseconds timeout);

}  // namespace support
