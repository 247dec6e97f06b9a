// The external interface of the component Tumblerix: one call per key of the
// control panel, made on the panel key listener's thread. Each hands the key
// to the module instance controller, which queues it for the module thread or
// refuses it; nothing is returned and the caller never waits for the lock.
#pragma once

#include "ECOA.h"

// A digit key; `ch` is its character ('0' is 48).
void Tumblerix__digit(ECOA__char8 ch);
// The lock key.
void Tumblerix__lock();
// The reset key.
void Tumblerix__reset();
