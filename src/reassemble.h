// Joining of received fragments back into whole ELI messages, one message
// under assembly per sender (the address and port a datagram came from),
// platform and channel: as IPv4 fragment reassembly keys by source, a sender
// can disturb only its own messages. Every fragment is checked against the
// sizes it and its message announce before anything is copied, so no
// datagram, however malformed, makes the unit read past the datagram, write
// past a buffer or allocate more than the largest message the platform
// sends. The messages under assembly together stay within a fixed budget
// (below); a BEGIN that would pass it makes room by dropping the oldest.
// Each rejection is one container-level log line, rate-limited by kind.
#pragma once

#include <cstdint>

#include "fragment.h"

// Where a datagram came from, as the receiving socket reports it.
struct ELI_sender {
    uint8_t address[4];  // IPv4 address in network order: 127.0.0.1 is {127, 0, 0, 1}
    uint16_t port;       // UDP port, host order
};

// One message being joined, for one sender, platform and channel.
struct ELI_payload {
    unsigned char* message;       // storage of expectedELISize bytes
    uint32_t currentMessageSize;  // bytes joined so far
    uint32_t expectedELISize;     // whole message announced by its BEGIN: payloadSize + 20
};

// The ELI header that starts every message; reassembly reads only its mark
// (bytes 0-1: 0x0A, 0xEC) and its payloadSize (bytes 12-15, least
// significant first).
constexpr uint32_t REASSEMBLE_ELI_HEADER_SIZE = 20;

// The largest ELI message the platform sends (five full fragments); a BEGIN
// announcing more is refused.
constexpr uint32_t REASSEMBLE_MAX_MESSAGE_SIZE = 5 * PAYLOAD_SIZE;

// What all messages under assembly may hold together, and how many there may
// be, over all senders. Port 60000 takes datagrams from any socket on the
// host, and each sender has 4096 platform and channel slots of its own:
// without these bounds the senders could reserve memory without limit. The
// lock has one peer, the PF manager, which sends every fragment of a message
// from its one socket, one after another on its own slot, so it has at most
// one message under assembly at a time, of at most 327515 bytes, and no
// fragment from another socket reaches that message, whatever platform and
// channel it names. The budget holds twelve of the largest: the peer's
// message always fits, and a BEGIN that would pass the budget or the count
// drops the message that has been under assembly longest (as IPv4 fragment
// reassembly evicts its oldest queues), so once other traffic stops, the
// peer's next message gets through whole. Only an accepted BEGIN takes room:
// other senders' small or malformed datagrams cannot push the peer's message
// out; their valid BEGINs can: twelve begun after it that announce the
// largest size, 32 of the smallest. The one message handed to the caller,
// released by it before the next datagram, comes on top.
constexpr uint32_t REASSEMBLE_MEMORY_BUDGET = 4 * 1024 * 1024;
constexpr uint32_t REASSEMBLE_MAX_UNDER_ASSEMBLY = 32;
static_assert(REASSEMBLE_MEMORY_BUDGET >= REASSEMBLE_MAX_MESSAGE_SIZE,
              "the largest message must fit the budget on its own");

// Takes one datagram of `rxMessageSize` bytes received from `sender` (read
// only; stays the caller's). Its fragment joins the message under assembly
// for that sender and the platform and channel of its header; the same
// platform and channel from another sender are another message. When it
// completes a message, *assembled_message is that message
// (ELI header first, storage from malloc that passes to the caller, who
// releases it with free()) and *assembled_message_size its length; otherwise
// they are null and 0. A fragment that breaks the rules is dropped with one
// "reassemble ERROR - ..." line through logGenericContainerLevelMessage.
// A BEGIN that would take the messages under assembly past
// REASSEMBLE_MEMORY_BUDGET or REASSEMBLE_MAX_UNDER_ASSEMBLY first drops the
// oldest of them, one line each. Running out of memory for an acceptable
// message (within the budget) ends the process with exit status 1. Not
// thread-safe: one receiving thread calls it.
void reassemble(ELI_sender sender, const unsigned char* fragment, uint32_t rxMessageSize,
                unsigned char** assembled_message, uint32_t* assembled_message_size);

// Drops every message under assembly, releasing its storage. The table starts
// empty, so this is needed only to start over (for instance between the runs
// of a test). Not to be called while reassemble runs.
void reassemble__Initialise(void);

// The bytes the messages under assembly hold now (their announced sizes),
// and how many there are. For tests and measurements.
uint32_t reassemble__Held_Bytes(void);
uint32_t reassemble__Messages_Under_Assembly(void);
