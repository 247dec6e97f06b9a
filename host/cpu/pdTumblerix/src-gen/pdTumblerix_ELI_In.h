// The inbound dispatch of ELI messages: routes each complete message by its
// domain and platform message ID to the PD manager, once this PD is up, and
// releases it. Runs on the ELI receive thread.
#pragma once

#include <cstdint>

#include "pdTumblerix_ELI_Message.h"

// Takes ownership of `message` (from malloc, `messageSize` bytes, ELI header
// first) and releases it in every case. While this PD is not up nothing is
// done with it. A message shorter than its header says is dropped with one
// log line; otherwise domain 1 goes to processServiceOpELI, domain 2 to
// processPDELI, any other domain is ignored.
void pdTumblerix_processELIMessage(unsigned char* message, uint32_t messageSize);

// A platform message whose `header.payloadSize` bytes of payload are at
// `payload_ptr`: 1 status (the sender's status is stored; one that names
// this PD as its sender is dropped with a log line), 2 status request
// (answered), 3 unknown operation (logged), 4 versioned data pull (served);
// any other ID is logged as unhandled. A status message or pull whose
// payload is shorter than the field it carries is dropped with a log line.
void pdTumblerix_processPDELI(const unsigned char* payload_ptr, ELIHeader header);

// Service-operation messages: this deployment has none; does nothing.
void pdTumblerix_processServiceOpELI(const unsigned char* payload_ptr, ELIHeader header);
