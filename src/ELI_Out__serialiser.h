// ELI wire form of the component's own types, for values sent.
#pragma once

#include "ECOA.h"

// Writes `data` as an ECOA__int8 (one byte) and moves *bufferptr on by 1.
void serialise_Tumblerix__State(Tumblerix__State data, unsigned char** bufferptr);
