// The component's own types read from their ELI wire form, for values received.
#pragma once

#include "ECOA.h"

// Reads one byte as an ECOA__int8 into *data and moves *bufferptr on by 1.
void deserialise_Tumblerix__State(unsigned char** bufferptr, Tumblerix__State* data);
