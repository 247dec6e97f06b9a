// What the PD runtime's tests play: the PF manager on 127.0.0.1:60001 and the
// monitoring endpoint on 127.0.0.1:60421, the ELI messages they send built
// with the toolkit's codec, which is written independently of the runtime's.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "datagram_recorder.h"
#include "eli_codec.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

namespace pdtest {

using support::Bytes;
using namespace std::chrono_literals;

// A 32-bit word, least significant byte first.
inline Bytes word(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// An ELI message: the 20-byte header, little-endian, then the payload; the
// peer tool's message with the version, sequence number or announced payload
// size changed where a test asks for it.
inline Bytes eliMessage(uint32_t logicalPlatform, uint32_t id, const Bytes& payload,
                        uint8_t domain = 2, uint8_t version = 2, uint32_t sequenceNumber = 0,
                        std::optional<uint32_t> payloadSize = std::nullopt) {
    Bytes m = support::buildMessage(logicalPlatform, id, payload, domain);
    auto put = [&m](size_t at, const Bytes& w) { std::copy(w.begin(), w.end(), m.begin() + at); };
    m[2] = version;
    if (payloadSize) {
        put(12, word(*payloadSize));
    }
    put(16, word(sequenceNumber));
    return m;
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.resize(a.size() + b.size());
    std::copy(b.begin(), b.end(), a.end() - static_cast<long>(b.size()));
    return a;
}

// A platform status message as a peer at `lp` sends it.
inline Bytes statusMessage(uint32_t lp, uint32_t status) {
    return support::platformStatus(lp, status);
}

// The platform status message the PD sends, byte for byte.
inline Bytes pdStatusMessage(uint8_t status) {
    return {0x0A, 0xEC, 0x02, 0x02, 0x01, 0x00, 0x00,   0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00,
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, status, 0x00, 0x00, 0x00, 0xB3, 0x86, 0xB9, 0x0B};
}

// The message behind one fragment header, in datagrams of at most 65507
// bytes, from platform `plid` on channel `chid`, counters from `counter`:
// cut by the peer tool's own codec, not the runtime's.
inline std::vector<Bytes> fragments(const Bytes& message, uint8_t plid = 0, uint8_t chid = 1,
                                    uint16_t counter = 0) {
    return support::fragmentMessage(message, plid, chid, counter);
}

// The message of a one-fragment datagram the PD sent (its 4-byte header cut).
inline Bytes content(const support::Datagram& d) {
    return Bytes(d.data.begin() + (d.data.size() >= 4 ? 4 : 0), d.data.end());
}

// The text of a container-level monitoring line ("$4_pdTumblerix~Level1/s ns:text").
inline std::string containerText(const std::string& line) {
    size_t colon = line.find(':');
    return colon == std::string::npos ? line : line.substr(colon + 1);
}

// The monitoring endpoint: every line kept in arrival order (by the
// toolkit's recorder, on a thread of its own), read through a cursor that
// waitFor and next move on.
class Monitor {
  public:
    Monitor() : recorder_(support::kMonitoringPort) {}
    bool ok() const { return recorder_.ok(); }

    // Waits for a line whose text contains `text`, after the last one waitFor
    // or next returned; true when one arrives.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        auto at = recorder_.waitFor(text, timeout, checked_);
        if (!at) {
            return false;
        }
        checked_ = *at + 1;
        return true;
    }

    // The next line after the last one waitFor or next returned; null when
    // none arrives in time.
    std::optional<std::string> next(std::chrono::milliseconds timeout = 10s) {
        if (!recorder_.waitForCount(checked_ + 1, timeout)) {
            return std::nullopt;
        }
        lines_ = recorder_.texts();
        return lines_[checked_++];
    }

    // Every line received so far, and those that come until none has for
    // `window`.
    const std::vector<std::string>& lines(std::chrono::milliseconds window = 200ms) {
        while (recorder_.waitForCount(recorder_.size() + 1, window)) {
        }
        lines_ = recorder_.texts();
        return lines_;
    }

    // The container-level texts received after the last waitFor match, within `window`.
    std::vector<std::string> textsSinceMatch(std::chrono::milliseconds window = 300ms) {
        lines(window);
        std::vector<std::string> out;
        for (size_t i = checked_; i < lines_.size(); ++i) {
            out.push_back(containerText(lines_[i]));
        }
        return out;
    }

  private:
    support::DatagramRecorder recorder_;
    std::vector<std::string> lines_;  // a copy of the recorder's, as lines() last took it
    size_t checked_ = 0;
};

}  // namespace pdtest
