// Fuzz target: feeds reassembly a sequence of datagrams cut from the input,
// as a hostile sender on the ELI port could, and checks every message it
// hands back. Memory faults are the sanitizers' to find.
//
// The input is a sequence of records, each of which becomes one datagram:
//   byte 0      fragment header byte 0 (platform id, part, the ignored bits)
//   byte 1      channel id, taken modulo 4 so that records meet on few slots
//   bytes 2-3   datagram length, least significant byte first, at most 65507
//   byte 4      k: how many literal content bytes follow
//   k bytes     the start of the content (the ELI header, say)
// The rest of the content is filled with a pattern, so a few bytes of input
// make full-size fragments. A record cut short by the input's end still
// becomes a datagram, of the bytes that are there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fragment.h"
#include "reassemble.h"

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// A returned message must be one the rules allow: a whole ELI message with
// its mark, exactly as long as its header says, no longer than the largest.
void checkMessage(const unsigned char* message, uint32_t size) {
    check(size >= REASSEMBLE_ELI_HEADER_SIZE && size <= REASSEMBLE_MAX_MESSAGE_SIZE);
    check(message[0] == 0x0A && message[1] == 0xEC);
    const uint32_t payloadSize = message[12] | message[13] << 8 | message[14] << 16 |
                                 static_cast<uint32_t>(message[15]) << 24;
    check(payloadSize + REASSEMBLE_ELI_HEADER_SIZE == size);
}

// The filling of every datagram, made once.
const std::vector<unsigned char>& pattern() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> b(FRAGMENT_SIZE);
        for (uint32_t i = 0; i < FRAGMENT_SIZE; ++i) {
            b[i] = static_cast<unsigned char>(i * 31 + (i >> 8));
        }
        return b;
    }();
    return bytes;
}

void deliver(const std::vector<unsigned char>& datagram) {
    // Storage of exactly the datagram's size, so that a read beyond it is seen.
    auto* exact = static_cast<unsigned char*>(malloc(datagram.empty() ? 1 : datagram.size()));
    if (!datagram.empty()) {
        memcpy(exact, datagram.data(), datagram.size());
    }
    unsigned char* message = nullptr;
    uint32_t size = 0;
    reassemble(exact, static_cast<uint32_t>(datagram.size()), &message, &size);
    free(exact);
    if (message != nullptr) {
        checkMessage(message, size);
        free(message);
    } else {
        check(size == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reassemble__Initialise();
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
    reassemble__Initialise();
    return 0;
}
