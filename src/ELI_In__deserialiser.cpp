// Component types read from their ELI wire form.
#include "ELI_In__deserialiser.h"

#include "ELI_ECOA__deserialiser.h"

void deserialise_Tumblerix__State(unsigned char** bufferptr, Tumblerix__State* data) {
    deserialise_ECOA__int8(bufferptr, data);
}
