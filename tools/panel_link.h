// The control panel's side of the panel protocol: key presses go to the lock
// as one-character datagrams to 127.0.0.1:9000, display texts arrive on
// 127.0.0.1:9001.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "datagramSocket.h"

namespace panel {

constexpr uint16_t kKeyPort = 9000;
constexpr uint16_t kDisplayPort = 9001;
// Default pause between two key presses, so that keys never pile up beyond what the
// protection-domain lock queues.
constexpr int kDefaultKeyGapMs = 40;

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

    // The display socket's descriptor, to wait on beside other input.
    int descriptor() const { return socket_ != nullptr ? socket_->descriptor : -1; }

  private:
    InetAddress loopback_ = nullptr;
    DatagramSocket socket_ = nullptr;
    DatagramPacket packet_ = nullptr;
};

}  // namespace panel
