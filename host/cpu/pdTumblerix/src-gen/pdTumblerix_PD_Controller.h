// The PD controller: brings the protection-domain runtime up in a fixed
// order, and two small services of the runtime, sequence numbers and delays.
#pragma once

#include <cstdint>

#include "ECOA.h"

// The next sequence number to give out (1 when the process starts) and the
// semaphore held around every use of it.
extern ECOA__uint32 Sequence_Number;
extern int Sequence_Number_Access_Semaphore;

// On the start-up thread, in this order: the thread's own priority (APOS 49
// under SCHED_FIFO, one below the runtime threads), the sequence-number
// semaphore, the availability list, the component's initialisation and its
// module thread, the timer event manager and its handler thread, a pause of
// 0.2 ms, the ELI send side, the ELI receive thread on VC 2, a platform
// status message with status 0 to PD 0, and last this PD set up, which sends
// a second one with status 1. Failures are logged and start-up goes on,
// except those that leave the domain unable to serve keys or its peer: a
// runtime thread (module, timer event handler, ELI receive), the module's
// queue and semaphores, the ELI send semaphore. Then start-up stops there,
// before this PD tells the peer anything, and gives what failed for the
// caller to end the process; nullptr when start-up is complete.
const char* pdTumblerix_PD_Controller__Initialise();

// Gives out the next sequence number: 1, 2, ..., 0xFFFFFFFE, then 1 again
// (0 and 0xFFFFFFFF are never given out). Any thread.
void pdTumblerix_PD_Controller__Allocate_Sequence_Number(ECOA__uint32* SeqNum);

// Sleeps for the given time; a failed sleep logs "Sleep failed - %d".
void pdTumblerix_delay(uint32_t seconds, uint32_t nanoseconds);
