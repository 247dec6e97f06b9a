// The virtual channels (VC) on which this PD reaches the other PDs. PD 0 is
// reached through the PF-manager channels: sends on VC 1, receives on VC 2
// (fixed at start-up). VC 0 has no destination: a send on it leaves nothing
// on the network.
#pragma once

#include "ECOA.h"

constexpr ECOA__uint32 VC_NONE = 0;
constexpr ECOA__uint32 VC_PF_MANAGER_SEND = 1;
constexpr ECOA__uint32 VC_PF_MANAGER_RECEIVE = 2;

// VC 1 for PD 0; for any other PD logs "ERROR - failed to Get_Send_VC_ID for
// PD - %d" and gives VC 0.
ECOA__uint32 Get_Send_VC_ID(ECOA__uint32 pdID);

// Logs "ERROR - failed to Get_Receive_VC_ID for PD - %d" and gives VC 0 for
// every PD: the receive VC is fixed at start-up. No caller.
ECOA__uint32 Get_Receive_VC_ID(ECOA__uint32 pdID);
