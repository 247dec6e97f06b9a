// Container services of the lock module: time, logging and faults.
#include "Tumblerix_modMain_Im_container.h"

#include "ECOA_time_utils.h"
#include "Tumblerix_Manager.h"
#include "Tumblerix_Tumblerix_modMain_Inst_Controller.h"
#include "ecoaLog.h"
#include "osl004_apos.h"
#include "pdTumblerix_ecoaLog.h"

namespace {

constexpr char kNodeName[] = "cpu";
constexpr char kPdName[] = "pdTumblerix";
// An array rather than a pointer, so that sizeof gives its length: 25 bytes with the terminator,
// of which 24 are logged.
constexpr char kNoFaultHandler[] = "FAULT HANDLER NOT FOUND\n";

// Shared by the four log services and both error services, which differ here only in the level
// they pass.
void logModuleText(const ECOA__log& log, logLevel_t level) {
    logFormattedModuleMessage(log, level, kNodeName, kPdName);
}

void logNoFaultHandler() {
    logContainerLevelMessage(kNoFaultHandler, sizeof kNoFaultHandler - 1,
                             LOG_LEVEL_CONTAINER_LEVEL_1);
}

}  // namespace

// The time services leave the module context unused; it is there because each container service
// takes it first.
void Tumblerix_modMain_Im_container__get_relative_local_time(Tumblerix_modMain_Im__context*,
                                                             ECOA__hr_time* relative_local_time) {
    ECOA_get_relative_local_time(relative_local_time);
}

ECOA__return_status Tumblerix_modMain_Im_container__get_UTC_time(Tumblerix_modMain_Im__context*,
                                                                 ECOA__global_time* utc_time) {
    return ECOA_get_UTC_time(utc_time);
}

ECOA__return_status Tumblerix_modMain_Im_container__get_absolute_system_time(
    Tumblerix_modMain_Im__context*, ECOA__global_time* absolute_system_time) {
    return ECOA_get_absolute_system_time(absolute_system_time);
}

void Tumblerix_modMain_Im_container__get_relative_local_time_resolution(
    Tumblerix_modMain_Im__context*, ECOA__duration* relative_local_time_resolution) {
    ECOA_get_relative_local_time_resolution(relative_local_time_resolution);
}

void Tumblerix_modMain_Im_container__get_UTC_time_resolution(Tumblerix_modMain_Im__context*,
                                                             ECOA__duration* utc_time_resolution) {
    ECOA_get_UTC_time_resolution(utc_time_resolution);
}

void Tumblerix_modMain_Im_container__get_absolute_system_time_resolution(
    Tumblerix_modMain_Im__context*, ECOA__duration* absolute_system_time_resolution) {
    ECOA_get_absolute_system_time_resolution(absolute_system_time_resolution);
}

void Tumblerix_modMain_Im_container__log_trace(Tumblerix_modMain_Im__context*,
                                               const ECOA__log log) {
    logModuleText(log, LOG_LEVEL_TRACE);
}

void Tumblerix_modMain_Im_container__log_debug(Tumblerix_modMain_Im__context*,
                                               const ECOA__log log) {
    logModuleText(log, LOG_LEVEL_DEBUG);
}

void Tumblerix_modMain_Im_container__log_info(Tumblerix_modMain_Im__context*, const ECOA__log log) {
    logModuleText(log, LOG_LEVEL_INFO);
}

void Tumblerix_modMain_Im_container__log_warning(Tumblerix_modMain_Im__context*,
                                                 const ECOA__log log) {
    logModuleText(log, LOG_LEVEL_WARNING);
}

// Touches neither the lifecycle state nor the queue, so the handler that called it carries on
// where it was and the keys behind it are still served.
void Tumblerix_modMain_Im_container__raise_error(Tumblerix_modMain_Im__context*,
                                                 const ECOA__log log) {
    logModuleText(log, LOG_LEVEL_ERROR);
    logNoFaultHandler();
}

void Tumblerix_modMain_Im_container__raise_fatal_error(Tumblerix_modMain_Im__context*,
                                                       const ECOA__log log) {
    logModuleText(log, LOG_LEVEL_FATAL);
    // Leaving RUNNING before the queue is counted makes Queue_Message refuse new keys at its state
    // check, so they are not added to what the replacement thread has to drop. Reinitialise sets
    // IDLE again, but this call is the one that also logs the change.
    Tumblerix_Tumblerix_modMain_Inst_Controller__Update_Lifecycle_State(
        ECOA_Platform__module_states_type_IDLE);
    // From here on the replacement thread owns the queue and the context;
    // this thread only logs and ends.
    Tumblerix_Manager__Raise_Fatal_Error(0);
    logNoFaultHandler();
    // The thread ends inside the module's handler, so control never gets back to ProcessQueue and
    // its release of the current entry's block. Reinitialise has already released that block by
    // now.
    Exit_Thread(0);
}
