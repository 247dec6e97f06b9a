// Joining of received fragments back into whole ELI messages, one message
// under assembly per sender platform and channel. Every fragment is checked
// against the sizes it and its message announce before anything is copied,
// so no datagram, however malformed, makes the unit read past the datagram,
// write past a buffer or allocate more than the largest message the platform
// sends. Each rejection is one container-level log line.
#pragma once

#include <cstdint>

#include "fragment.h"

// One reassembly slot: the message being joined for one platform and channel.
struct ELI_payload {
    unsigned char* message;       // null while the slot is idle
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

// Takes one received datagram of `rxMessageSize` bytes (read only; stays the
// caller's). When it completes a message, *assembled_message is that message
// (ELI header first, storage from malloc that passes to the caller, who
// releases it with free()) and *assembled_message_size its length; otherwise
// they are null and 0. A fragment that breaks the rules is dropped with one
// "reassemble ERROR - ..." line through logGenericContainerLevelMessage.
// Running out of memory for an acceptable message ends the process with exit
// status 1. Not thread-safe: one receiving thread calls it.
void reassemble(const unsigned char* fragment, uint32_t rxMessageSize,
                unsigned char** assembled_message, uint32_t* assembled_message_size);

// Empties every slot, releasing messages under assembly. The table starts
// empty, so this is needed only to start over (for instance between the runs
// of a test). Not to be called while reassemble runs.
void reassemble__Initialise(void);
