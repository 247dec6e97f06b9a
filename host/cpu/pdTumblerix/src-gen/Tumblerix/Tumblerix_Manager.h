// The component manager of Tumblerix: brings the one module instance up for
// the protection domain's start-up and restarts its thread after a fatal
// error.
#pragma once

#include <cstdint>

#include "ECOA.h"

// Every thread of the runtime (the module thread here; the timer event
// handler and the ELI receive thread of the PD controller) runs under
// SCHED_FIFO at this APOS priority on a stack of this size.
constexpr uint8_t PD_RUNTIME_THREAD_PRIORITY = 50;
constexpr uint32_t PD_RUNTIME_THREAD_STACK_SIZE = 2000000;

// The instance's queue, counts and semaphores, with INITIALIZE queued; false
// when the queue or a semaphore could not be created.
bool Tumblerix_Manager__Initialise();

// Creates the module thread (APOS priority 50, stack 2000000 bytes), which
// handles INITIALIZE and START and from then on serves the keys. False when
// the thread could not be created (after Create_Thread's error line): nothing
// would ever serve the module's queue.
bool Tumblerix_Manager__Start();

// True once the module instance is RUNNING (it serves keys). Any thread.
bool Tumblerix_Manager__Running();

// After a fatal error in module `moduleID`, on that module's thread: the
// controller marks the module dead and counts what is queued to be dropped,
// and for module 0 a new module thread is created to take over the queue.
void Tumblerix_Manager__Raise_Fatal_Error(ECOA__uint32 moduleID);
