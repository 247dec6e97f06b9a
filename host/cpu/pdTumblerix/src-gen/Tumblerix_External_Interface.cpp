// The component's external interface: keys into the module instance's FIFO.
#include "Tumblerix_External_Interface.h"

#include "Tumblerix_Tumblerix_modMain_Inst_Controller.h"

void Tumblerix__digit(ECOA__char8 ch) {
    Tumblerix_Tumblerix_modMain_Inst_Controller__digit__event_received(ch);
}

void Tumblerix__lock() {
    Tumblerix_Tumblerix_modMain_Inst_Controller__lock__event_received();
}

void Tumblerix__reset() {
    Tumblerix_Tumblerix_modMain_Inst_Controller__reset__event_received();
}
