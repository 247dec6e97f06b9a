// The component manager of Tumblerix: brings the one module instance up for
// the protection domain's start-up and restarts its thread after a fatal
// error.
#pragma once

#include "ECOA.h"

// The instance's queue, counts and semaphores, with INITIALIZE queued.
void Tumblerix_Manager__Initialise();

// Creates the module thread (APOS priority 50, stack 2000000 bytes), which
// handles INITIALIZE and START and from then on serves the keys.
void Tumblerix_Manager__Start();

// After a fatal error in module `moduleID`, on that module's thread: the
// controller marks the module dead and counts what is queued to be dropped,
// and for module 0 a new module thread is created to take over the queue.
void Tumblerix_Manager__Raise_Fatal_Error(ECOA__uint32 moduleID);
