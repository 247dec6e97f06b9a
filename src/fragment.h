// Cutting of one ELI message into UDP datagrams ("fragments"), each a 4-byte
// fragment header followed by a slice of the message, and the header's layout
// shared with reassembly.
#pragma once

#include <cstdint>

// The largest slice of a message in one fragment. Every fragment but the last
// of a message cut into several carries exactly this many bytes.
constexpr uint32_t PAYLOAD_SIZE = 65503;
// A full fragment, header included: the largest UDP payload over IPv4.
constexpr uint32_t FRAGMENT_SIZE = 65507;
constexpr uint32_t FRAGMENT_HEADER_SIZE = 4;
static_assert(FRAGMENT_SIZE == PAYLOAD_SIZE + FRAGMENT_HEADER_SIZE, "header is 4 bytes");

// Byte 0 of the fragment header: the sender's platform id in bits 0-3, the
// part of the message in bits 4-5, bits 6-7 zero. Byte 1 is the channel id,
// bytes 2-3 the fragment counter, least significant byte first.
constexpr uint8_t FRAGMENT_PLID_MASK = 0x0F;
constexpr uint8_t FRAGMENT_PART_MASK = 0x30;
constexpr uint8_t FRAGMENT_BEGIN = 0x00;      // first of several, PAYLOAD_SIZE bytes
constexpr uint8_t FRAGMENT_MIDDLE = 0x10;     // between first and last, PAYLOAD_SIZE bytes
constexpr uint8_t FRAGMENT_END = 0x20;        // last of several, 1 to PAYLOAD_SIZE bytes
constexpr uint8_t FRAGMENT_BEGIN_END = 0x30;  // the whole message, 0 to PAYLOAD_SIZE bytes

// One produced datagram: header and payload in storage from malloc.
struct fragmentObj_t {
    unsigned char* fragment;
    uint32_t sizeOfFragment;  // header included
};

// Advances a fragment counter: 65535 becomes 0, any other value grows by 1.
void increment_counter(uint16_t* counter);

// Cuts the `size` bytes of `message` (a whole ELI message, header first; not
// modified) into fragments stamped with `plid` (0 to 15), `chanid` and the
// caller's `counter`, which advances once per fragment. Fills fragmentObjs[0]
// onward in sending order and returns the count: 1 when size <= PAYLOAD_SIZE,
// otherwise ceil(size / PAYLOAD_SIZE). The caller provides that many entries
// and releases each fragment with free() once sent. If storage cannot be
// allocated the process ends with exit status 1.
uint32_t fragment(uint8_t plid, uint8_t chanid, uint16_t* counter, const unsigned char* message,
                  uint32_t size, fragmentObj_t* fragmentObjs);
