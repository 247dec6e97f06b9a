// The panel protocol over the datagram socket library.
#include "panel_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "udp_endpoint.h"
#include "wire_facts.h"

namespace panel {

std::string senderText(const TextSender& sender) {
    // The address is in network order, so the constant is converted to match it.
    if (sender.address == htonl(INADDR_LOOPBACK)) {
        return "port " + std::to_string(sender.port);
    }
    char dotted[INET_ADDRSTRLEN] = "?";
    in_addr a{};
    a.s_addr = sender.address;
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    return std::string(dotted) + ":" + std::to_string(sender.port);
}

PanelLink::~PanelLink() {
    datagramPacketDestroy(packet_);
    datagramSocketDestroy(socket_);
    inetAddressDestroy(loopback_);
}

// A failure frees nothing here: the members keep what was created, and the destructor releases it.
bool PanelLink::open(std::string& error) {
    loopback_ = inetAddressGetLocalHost();
    packet_ = datagramPacketCreate();
    if (loopback_ == nullptr || packet_ == nullptr) {
        error = "cannot set up the loopback address for the display port 9001";
        return false;
    }
    socket_ = datagramSocketCreate(support::kDisplayPort, loopback_);
    if (socket_ == nullptr) {
        // errno is copied first, since building the message may allocate and change it.
        int cause = errno;
        error = "cannot receive display texts on 127.0.0.1 UDP port 9001: ";
        error += std::strerror(cause);
        if (cause == EADDRINUSE) {
            error += " (another panel may be running)";
        }
        return false;
    }
    return true;
}

// The key leaves through the socket bound to the display port. The packet is shared with
// receive(), and its buffer points at a local byte, good only until this call returns.
bool PanelLink::sendKey(char key) {
    uint8_t byte = static_cast<uint8_t>(key);
    packet_->buffer = &byte;
    packet_->bufferSizeBytes = 1;
    packet_->port = support::kKeyPort;
    // Set on each send because receive() leaves a sender's address in the same packet.
    packet_->address->value = loopback_->value;
    return datagramSocketSend(socket_, packet_) == 1;
}

std::optional<std::string> PanelLink::receive(int timeoutMs) {
    uint8_t buffer[64];
    packet_->buffer = buffer;
    packet_->bufferSizeBytes = sizeof buffer;
    // The library takes seconds: 250 ms becomes 0.25.
    datagramSocketSetTimeout(socket_, timeoutMs / 1000.0);
    int32_t n = datagramSocketReceive(socket_, packet_);
    // Zero or less counts as no text, and sender_ keeps the previous sender.
    if (n <= 0) {
        return std::nullopt;
    }
    sender_ = {packet_->address->value, packet_->port};
    return std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
}

namespace {
// Ports found not to be the lock's, remembered so that a stranger's flood
// costs one look-up per socket, not one per datagram.
constexpr size_t kStrangersKept = 64;
}  // namespace

void LockSenders::follow(pid_t pid) {
    pid_ = pid;
    ports_ = support::udpPortsOfProcess(pid);
    // A port foreign to the old process may belong to the new one.
    strangers_.clear();
}

bool LockSenders::fromLock(const TextSender& sender) {
    if (sender.address != htonl(INADDR_LOOPBACK)) {
        return false;
    }
    if (pid_ <= 0) {
        return true;
    }
    uint16_t port = sender.port;
    auto in = [port](const std::vector<uint16_t>& ports) {
        return std::find(ports.begin(), ports.end(), port) != ports.end();
    };
    if (in(ports_)) {
        return true;
    }
    // A remembered port is refused without a look-up until it drops off the list or follow()
    // clears it.
    if (in(strangers_)) {
        return false;
    }
    // The lock may have opened this socket since the last look.
    ports_ = support::udpPortsOfProcess(pid_);
    if (in(ports_)) {
        return true;
    }
    // The oldest goes first: a 65th port pushes out the first one found.
    if (strangers_.size() >= kStrangersKept) {
        strangers_.erase(strangers_.begin());
    }
    strangers_.push_back(port);
    return false;
}

}  // namespace panel
