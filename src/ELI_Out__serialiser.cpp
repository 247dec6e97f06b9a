// Component types written in their ELI wire form.
#include "ELI_Out__serialiser.h"

#include "ELI_ECOA__serialiser.h"

void serialise_Tumblerix__State(Tumblerix__State data, unsigned char** bufferptr) {
    serialise_ECOA__int8(data, bufferptr);
}
