// The internal operations of the module type Tumblerix_modMain_t: their
// message IDs, their names as log lines show them, and their parameter blocks.
#pragma once

#include "ECOA.h"

// Message IDs: four lifecycle operations, then the three events.
enum Tumblerix_Tumblerix_modMain_t_ILI_ID : ECOA__int32 {
    Tumblerix_Tumblerix_modMain_t_ILI_INITIALIZE = 0,
    Tumblerix_Tumblerix_modMain_t_ILI_START = 1,
    Tumblerix_Tumblerix_modMain_t_ILI_STOP = 2,
    Tumblerix_Tumblerix_modMain_t_ILI_SHUTDOWN = 3,
    Tumblerix_Tumblerix_modMain_t_ILI_digit = 4,
    Tumblerix_Tumblerix_modMain_t_ILI_lock = 5,
    Tumblerix_Tumblerix_modMain_t_ILI_reset = 6,
};

// How many message IDs there are; IDs below this many are valid.
constexpr ECOA__uint32 Tumblerix_Tumblerix_modMain_t_ILI_Count = 7;

// The name of every ID, indexed by the ID.
extern const char* const
    Tumblerix_Tumblerix_modMain_t_ILI_Names_Array[Tumblerix_Tumblerix_modMain_t_ILI_Count];

// The name of `iliID`; "unknown" for an ID outside the table.
const char* Tumblerix_Tumblerix_modMain_t_ILI_Get_ILI_Name(ECOA__uint32 iliID);

// The parameter block of a digit message: the key character.
struct Tumblerix_Tumblerix_modMain_t_ILI_digit_params {
    ECOA__char8 ch;
};
