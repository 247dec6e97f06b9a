// Names of the internal operations of the module type.
#include "Tumblerix_Tumblerix_modMain_t_ILI.h"

const char* const
    Tumblerix_Tumblerix_modMain_t_ILI_Names_Array[Tumblerix_Tumblerix_modMain_t_ILI_Count] = {
        "Initialize", "Start", "Stop", "Shutdown", "digit", "lock", "reset",
};

const char* Tumblerix_Tumblerix_modMain_t_ILI_Get_ILI_Name(ECOA__uint32 iliID) {
    // A negative ID converted to the unsigned parameter becomes a huge number, so one comparison
    // covers both ends: -1 arrives as 4294967295 and gives "unknown".
    if (iliID >= Tumblerix_Tumblerix_modMain_t_ILI_Count) {
        return "unknown";
    }
    return Tumblerix_Tumblerix_modMain_t_ILI_Names_Array[iliID];
}
