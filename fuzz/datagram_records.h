// The input format of the fuzz targets that feed the ELI port: a sequence of
// records, each of which becomes one datagram:
//   byte 0      fragment header byte 0 (platform id, part, the ignored bits)
//   byte 1      channel id, taken modulo 4 so that records meet on few slots
//   bytes 2-3   datagram length, least significant byte first, at most 65507
//   byte 4      k: how many literal content bytes follow
//   k bytes     the start of the content (the ELI header, say)
// The rest of the content is filled with a pattern, so a few bytes of input
// make full-size fragments. A record cut short by the input's end still
// becomes a datagram, of the bytes that are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fragment.h"

namespace fuzz {

// The filling of every datagram, made once.
inline const std::vector<unsigned char>& pattern() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> b(FRAGMENT_SIZE);
        for (uint32_t i = 0; i < FRAGMENT_SIZE; ++i) {
            b[i] = static_cast<unsigned char>(i * 31 + (i >> 8));
        }
        return b;
    }();
    return bytes;
}

// Calls deliver(datagram) for each record of the input, in order.
template <typename Deliver>
void forEachDatagram(const uint8_t* data, size_t size, Deliver deliver) {
    std::vector<unsigned char> datagram;
    size_t at = 0;
    while (at < size) {
        const size_t left = size - at;
        if (left < 5) {  // a tail too short for a record: one short datagram
            datagram.assign(data + at, data + size);
            deliver(datagram);
            break;
        }
        uint32_t length = data[at + 2] | data[at + 3] << 8;
        if (length > FRAGMENT_SIZE) {
            length = FRAGMENT_SIZE;
        }
        datagram.assign(pattern().begin(), pattern().begin() + length);
        const size_t literal = data[at + 4] < left - 5 ? data[at + 4] : left - 5;
        if (length > 0) {
            datagram[0] = data[at];
        }
        if (length > 1) {
            datagram[1] = data[at + 1] & 0x03;
        }
        for (size_t i = 0; i < literal && FRAGMENT_HEADER_SIZE + i < length; ++i) {
            datagram[FRAGMENT_HEADER_SIZE + i] = data[at + 5 + i];
        }
        deliver(datagram);
        at += 5 + literal;
    }
}

}  // namespace fuzz
