// The timer event handler: a thread that waits for APOS timer expiries and
// looks each expired timer up in the timer event manager.
#pragma once

// Thread body, never returns. An expiry with a record needs nothing more in
// this deployment (the record stays); one without a record logs "INFO -
// CAUGHT TIMER EXPIRED BUT RESPONSE ALREADY RECEIVED - timerID %d"; a failed
// wait logs "Wait_For_Event failed - status = %d" and waits again.
void* pdTumblerix_Timer_Event_Handler__Event_Handler(void* unused);
