// Fuzz target: fragmentation and reassembly against each other. A message
// of any size the platform sends (20 to 327515 bytes) is cut by `fragment`
// and its datagrams handed to `reassemble` with hostile datagrams between
// them; the message must come back exactly once, whole and unchanged, on its
// last datagram.
//
// The input: bytes 0-2 the message size (least significant first, folded
// into the range), byte 3 the platform, byte 4 the channel (4 and up),
// bytes 5-6 the fragment counter, byte 7 the seed of the message's bytes;
// the rest are datagram records (datagram_records.h), one of which goes
// after each of the message's datagrams and the others after the last. The
// first hostile datagram and every second one after it come from the
// message's own sender on channels 0 to 3, so never on its slot; the others
// come from another sender as they are, on any slot, its own included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "datagram_records.h"
#include "fragment.h"
#include "reassemble.h"
#include "wire_facts.h"

namespace {

constexpr uint32_t kLargest = 5 * PAYLOAD_SIZE;
constexpr ELI_sender kSender{{127, 0, 0, 1}, support::kPeerPort};
constexpr ELI_sender kOther{{127, 0, 0, 1}, 40000};

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Hands one datagram to reassembly from storage of exactly its size; the
// message it completes, if any.
std::vector<unsigned char> deliver(ELI_sender sender, const unsigned char* data, uint32_t size,
                                   bool* complete) {
    std::vector<unsigned char> exact(data, data + size);
    unsigned char* message = nullptr;
    uint32_t messageSize = 0;
    reassemble(sender, exact.empty() ? nullptr : exact.data(), size, &message, &messageSize);
    *complete = message != nullptr;
    std::vector<unsigned char> out;
    if (message != nullptr) {
        out.assign(message, message + messageSize);
        free(message);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) {
        return 0;
    }
    const uint32_t span = data[0] | data[1] << 8 | data[2] << 16;
    const uint32_t messageSize = REASSEMBLE_ELI_HEADER_SIZE + span % (kLargest - 19);
    const uint8_t plid = data[3] & FRAGMENT_PLID_MASK;
    const uint8_t chid = static_cast<uint8_t>(4 + data[4] % 252);
    uint16_t counter = static_cast<uint16_t>(data[5] | data[6] << 8);

    std::vector<unsigned char> message(messageSize);
    for (uint32_t i = 0; i < messageSize; ++i) {
        message[i] = static_cast<unsigned char>(i * 131 + data[7] + (i >> 9));
    }
    const uint32_t payloadSize = messageSize - REASSEMBLE_ELI_HEADER_SIZE;
    message[0] = 0x0A;
    message[1] = 0xEC;
    for (int i = 0; i < 4; ++i) {
        message[12 + i] = static_cast<unsigned char>(payloadSize >> (8 * i));
    }

    std::vector<std::vector<unsigned char>> hostile;
    fuzz::forEachDatagram(data + 8, size - 8, [&hostile](const std::vector<unsigned char>& d) {
        hostile.push_back(d);
        if (hostile.size() % 2 == 1 && hostile.back().size() > 1) {
            hostile.back()[1] &= 0x03;  // a short tail too stays off the message's slot
        }
    });
    // Fewer hostile BEGINs come while the message is under assembly (one
    // after each of its datagrams but the last) than would make reassembly
    // drop the oldest message, so none of them may end it.
    auto sender = [](size_t hostileIndex) { return hostileIndex % 2 == 0 ? kSender : kOther; };

    reassemble__Initialise();
    fragmentObj_t fragments[5];
    const uint32_t count = fragment(plid, chid, &counter, message.data(), messageSize, fragments);
    check(count >= 1 && count <= 5);
    size_t next = 0;
    for (uint32_t f = 0; f < count; ++f) {
        bool complete = false;
        auto got = deliver(kSender, fragments[f].fragment, fragments[f].sizeOfFragment, &complete);
        free(fragments[f].fragment);
        check(complete == (f + 1 == count));
        if (complete) {
            check(got == message);
        }
        if (next < hostile.size()) {
            bool other = false;
            const auto& d = hostile[next];
            deliver(sender(next++), d.data(), static_cast<uint32_t>(d.size()), &other);
        }
    }
    for (; next < hostile.size(); ++next) {
        bool other = false;
        deliver(sender(next), hostile[next].data(), static_cast<uint32_t>(hostile[next].size()),
                &other);
    }
    reassemble__Initialise();
    return 0;
}
