// Cutting of one ELI message into datagrams with the 4-byte fragment header.
#include "fragment.h"

#include <cstdlib>
#include <cstring>

#include "ecoaConsole.h"

// Unsigned 16-bit counter, advanced in place so that numbering runs on from one message to the
// next.
void increment_counter(uint16_t* counter) {
    *counter = (*counter == 0xFFFF) ? 0 : static_cast<uint16_t>(*counter + 1);
}

// Allocates one datagram, writes its header with the counter's current value,
// advances the counter and copies `length` message bytes behind the header.
static fragmentObj_t makeFragment(uint8_t byte0, uint8_t chanid, uint16_t* counter,
                                  const unsigned char* slice, uint32_t length) {
    const uint32_t total = FRAGMENT_HEADER_SIZE + length;
    auto* datagram = static_cast<unsigned char*>(malloc(total));
    if (datagram == nullptr) {
        ecoaConsole__End("pdTumblerix: malloc failed: out of memory for an ELI fragment\n");
    }
    datagram[0] = byte0;
    datagram[1] = chanid;
    // Shifts fix the byte order on any processor: a counter of 0x1234 goes out as 0x34, 0x12.
    datagram[2] = static_cast<unsigned char>(*counter & 0xFF);
    datagram[3] = static_cast<unsigned char>(*counter >> 8);
    increment_counter(counter);
    // An empty message may come with a null slice, which memcpy must not be given even for zero
    // bytes.
    if (length > 0) {
        memcpy(datagram + FRAGMENT_HEADER_SIZE, slice, length);
    }
    return fragmentObj_t{datagram, total};
}

uint32_t fragment(uint8_t plid, uint8_t chanid, uint16_t* counter, const unsigned char* message,
                  uint32_t size, fragmentObj_t* fragmentObjs) {
    if (size <= PAYLOAD_SIZE) {
        // The OR relies on plid staying within 0 to 15; a larger value would alter the part bits.
        fragmentObjs[0] = makeFragment(plid | FRAGMENT_BEGIN_END, chanid, counter, message, size);
        return 1;
    }
    uint32_t count = 0;
    uint32_t remaining = size;
    const unsigned char* read = message;
    // Strictly greater, so the END fragment is never empty: 131006 bytes give a full BEGIN and a
    // full END, 131007 give BEGIN, MIDDLE and an END of 1 byte.
    while (remaining > PAYLOAD_SIZE) {
        const uint8_t part = (count == 0) ? FRAGMENT_BEGIN : FRAGMENT_MIDDLE;
        fragmentObjs[count] = makeFragment(plid | part, chanid, counter, read, PAYLOAD_SIZE);
        read += PAYLOAD_SIZE;
        remaining -= PAYLOAD_SIZE;
        ++count;
    }
    fragmentObjs[count] = makeFragment(plid | FRAGMENT_END, chanid, counter, read, remaining);
    return count + 1;
}
