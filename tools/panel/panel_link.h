// The control panel's side of the panel protocol: key presses go to the lock
// as one-character datagrams to 127.0.0.1:9000, display texts arrive on
// 127.0.0.1:9001.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datagramSocket.h"

namespace panel {

// Where a display text came from.
struct TextSender {
    uint32_t address = 0;  // IPv4, network order
    uint16_t port = 0;
};

// Where a text came from, for a note: "port 40000" from 127.0.0.1 (the
// lock's address), "127.0.0.2:9000" from anywhere else.
std::string senderText(const TextSender& sender);

class PanelLink {
  public:
    PanelLink() = default;
    ~PanelLink();
    PanelLink(const PanelLink&) = delete;
    PanelLink& operator=(const PanelLink&) = delete;

    // Binds the display port on loopback; false with `error` set to one
    // line saying what failed (for example the port being taken).
    bool open(std::string& error);

    // Sends one key as one datagram; false when it could not be sent.
    bool sendKey(char key);

    // Waits at most `timeoutMs` for one display text (the datagram's bytes
    // as they are); nothing when none came.
    std::optional<std::string> receive(int timeoutMs);

    // Where the last text received came from.
    const TextSender& lastSender() const { return sender_; }

    // The display socket's descriptor, to wait on beside other input.
    int descriptor() const { return socket_ != nullptr ? socket_->descriptor : -1; }

  private:
    InetAddress loopback_ = nullptr;
    DatagramSocket socket_ = nullptr;
    DatagramPacket packet_ = nullptr;
    TextSender sender_;
};

// Tells the display texts of one lock from anybody else's by where they
// come from: the lock sends from 127.0.0.1 (every other address of
// 127.0.0.0/8 reaches this host too, and is anybody's), from the ports of
// the UDP sockets the lock's process (and what it started) holds. Until a
// lock is followed, every text from 127.0.0.1 counts as the lock's.
class LockSenders {
  public:
    // From now on only texts from process `pid`'s sockets count.
    void follow(pid_t pid);

    // Did a text from `sender` come from the lock? A port not seen before
    // looks the lock's sockets up again: the lock may have opened it since.
    bool fromLock(const TextSender& sender);

  private:
    pid_t pid_ = -1;
    std::vector<uint16_t> ports_;
    std::vector<uint16_t> strangers_;  // ports found not to be the lock's
};

}  // namespace panel
