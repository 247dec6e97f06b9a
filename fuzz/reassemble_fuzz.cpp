// Fuzz target: feeds reassembly a sequence of datagrams cut from the input,
// as a hostile sender on the ELI port could, and checks every message it
// hands back. Memory faults are the sanitizers' to find.
//
// The input is a sequence of records, one datagram each (datagram_records.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "datagram_records.h"
#include "reassemble.h"
#include "wire_facts.h"

namespace {

// Every datagram from one sender: the keying by sender is a comparison the
// other targets and the unit tests cover; here the slots of one sender take
// the whole table.
constexpr ELI_sender kSender{{127, 0, 0, 1}, support::kPeerPort};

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

void deliver(const std::vector<unsigned char>& datagram) {
    // Storage of exactly the datagram's size, so that a read beyond it is seen.
    auto* exact = static_cast<unsigned char*>(malloc(datagram.empty() ? 1 : datagram.size()));
    if (!datagram.empty()) {
        memcpy(exact, datagram.data(), datagram.size());
    }
    unsigned char* message = nullptr;
    uint32_t size = 0;
    reassemble(kSender, exact, static_cast<uint32_t>(datagram.size()), &message, &size);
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
    fuzz::forEachDatagram(data, size, deliver);
    reassemble__Initialise();
    return 0;
}
