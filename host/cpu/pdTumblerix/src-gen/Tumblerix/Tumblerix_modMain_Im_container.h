// The container services offered to the lock module: time readings and their
// resolutions, logging at the four module levels, and the raising of errors
// and fatal errors. Each takes the module context first.
#pragma once

#include "ECOA.h"
#include "Tumblerix_modMain_Im.h"

// Time readings and resolutions, forwarded to the ECOA time utilities. A
// failed reading gives 0 s 0 ns (and, where there is a result, a non-zero one).
void Tumblerix_modMain_Im_container__get_relative_local_time(Tumblerix_modMain_Im__context* context,
                                                             ECOA__hr_time* relative_local_time);
ECOA__return_status Tumblerix_modMain_Im_container__get_UTC_time(
    Tumblerix_modMain_Im__context* context, ECOA__global_time* utc_time);
ECOA__return_status Tumblerix_modMain_Im_container__get_absolute_system_time(
    Tumblerix_modMain_Im__context* context, ECOA__global_time* absolute_system_time);
void Tumblerix_modMain_Im_container__get_relative_local_time_resolution(
    Tumblerix_modMain_Im__context* context, ECOA__duration* relative_local_time_resolution);
void Tumblerix_modMain_Im_container__get_UTC_time_resolution(Tumblerix_modMain_Im__context* context,
                                                             ECOA__duration* utc_time_resolution);
void Tumblerix_modMain_Im_container__get_absolute_system_time_resolution(
    Tumblerix_modMain_Im__context* context, ECOA__duration* absolute_system_time_resolution);

// The module's log texts, at TRACE, DEBUG, INFO and WARNING, as node "cpu" of
// the protection domain "pdTumblerix".
void Tumblerix_modMain_Im_container__log_trace(Tumblerix_modMain_Im__context* context,
                                               const ECOA__log log);
void Tumblerix_modMain_Im_container__log_debug(Tumblerix_modMain_Im__context* context,
                                               const ECOA__log log);
void Tumblerix_modMain_Im_container__log_info(Tumblerix_modMain_Im__context* context,
                                              const ECOA__log log);
void Tumblerix_modMain_Im_container__log_warning(Tumblerix_modMain_Im__context* context,
                                                 const ECOA__log log);

// Logs the text at ERROR and "FAULT HANDLER NOT FOUND\n", and returns to the
// module, which goes on RUNNING.
void Tumblerix_modMain_Im_container__raise_error(Tumblerix_modMain_Im__context* context,
                                                 const ECOA__log log);

// Called on the module thread: logs the text at FATAL, sets the module IDLE,
// has a new module thread take over (dropping what is queued now), logs
// "FAULT HANDLER NOT FOUND\n" and ends the calling thread. Never returns.
[[noreturn]] void Tumblerix_modMain_Im_container__raise_fatal_error(
    Tumblerix_modMain_Im__context* context, const ECOA__log log);
