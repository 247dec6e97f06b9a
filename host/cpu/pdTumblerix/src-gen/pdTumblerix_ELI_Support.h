// The ELI support unit: sending ELI messages to other PDs and receiving them.
//
// Send side: a message finds its virtual channel (VC), is held back when its
// destination is not up (platform status messages excepted), and is cut into
// datagrams sent one after the other on the VC under one send semaphore, so
// datagrams of two messages never interleave and each VC's fragment counter
// is only advanced under it. Sends never wait for the network.
//
// Receive side: one thread receives datagrams on its VC, joins each sender's
// datagrams into messages (the sender's address and port keep one socket's
// fragments apart from another's) and hands each complete message to the
// inbound dispatch.
#pragma once

#include <cstdint>

#include "ECOA.h"
#include "reassemble.h"

// VCs with a fragment counter: 0 to 254. A VC outside them is never sent on.
constexpr int ELI_SUPPORT_VC_COUNT = 255;

// The largest message one send takes, header included: the largest the
// platform joins again, five full datagrams.
constexpr int ELI_SUPPORT_MAX_MESSAGE_SIZE = static_cast<int>(REASSEMBLE_MAX_MESSAGE_SIZE);
constexpr int ELI_SUPPORT_MAX_FRAGMENTS =
    static_cast<int>(REASSEMBLE_MAX_MESSAGE_SIZE / PAYLOAD_SIZE);

// The fragment counters, indexed by VC; all 0 when the process starts.
extern uint16_t count[ELI_SUPPORT_VC_COUNT];

// Creates the send semaphore (initial 1, maximum 1, FIFO) and clears the
// counters of VCs 0 to 14. Once, at start-up, before any send. False (after
// its line) when the semaphore could not be created: nothing could be sent.
bool pdTumblerix_ELI_Support__Initialise();

// Sends the `Num_Bytes` bytes of `Message_Buffer` (a complete ELI message,
// header first; stays the caller's) to PD `pdID` on its send VC. Messages
// other than platform status messages (ID 1) go only to a PD that is up; the
// others return silently. A message longer than ELI_SUPPORT_MAX_MESSAGE_SIZE
// (or of negative length) is refused with a log line. Failures are logged;
// nothing is reported to the caller. Any thread.
void pdTumblerix_ELI_Support__SendPDELIMessage(const unsigned char* Message_Buffer, int Num_Bytes,
                                               ECOA__uint32 pdID);

// Sends a service-operation message on the VC of the operation UID in its
// header's ID field, only while this PD is up. No caller in this deployment.
void pdTumblerix_ELI_Support__SendELIMessage(const unsigned char* Message_Buffer, int Num_Bytes);

// Logs "ELI_Support - couldn't complete UID to VC mapping" and gives VC 0:
// this deployment has no service operations between platforms.
int pdTumblerix_ELI_Support__UIDToVC(int uid);

// Body of the ELI receive thread: `vcID` points to the VC number to receive
// on (read once). Receives, reassembles and dispatches for ever.
void* pdTumblerix_ELI_Support__ReceiveELIMessage(void* vcID);
