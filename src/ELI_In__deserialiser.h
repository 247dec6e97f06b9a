// The component's own types read from their ELI wire form, for values received.
#pragma once

#include "ECOA.h"

// The door state of the lock component: 0 open, 1 locked.
typedef ECOA__int8 Tumblerix__State;

// Reads one byte as an ECOA__int8 into *data and moves *bufferptr on by 1.
void deserialise_Tumblerix__State(unsigned char** bufferptr, Tumblerix__State* data);
