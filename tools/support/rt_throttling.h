// Real-time throttling switched off for a while, as on the lock's target,
// whose kernel has none: there a SCHED_FIFO thread that never blocks keeps
// its processor for good, while this kernel takes it back for 5% of every
// second (/proc/sys/kernel/sched_rt_runtime_us, 950000 of 1000000 us) and so
// hides a lock that would starve its own lower threads. A flood that is to
// show what the target gets runs with the value at -1.
//
// The value is system-wide, so it is restored on every path:
//   - the destructor (normal end, a failed check, an exception);
//   - SIGINT and SIGTERM: a handler restores it, then the signal ends the
//     process as it would have;
//   - SIGKILL of the process: a watchdog child, started with the guard,
//     restores it when the guard's pipe closes (its parent ended, however) or
//     after `longestSeconds`; it runs under SCHED_FIFO at the top priority
//     where it may, so a processor held by a runaway real-time thread still
//     runs it, and it ignores the terminal's signals so that a Ctrl-C of the
//     whole group leaves it to finish its work;
//   - should the watchdog die too: the value to restore stays in
//     kRtThrottlingSavedPath until restored, and the next guard restores it
//     from there before anything else.
// Where the process may not write the file (not root), or the value is
// already -1 without a saved value of ours (someone else switched it off),
// the guard changes nothing and active() is false.
#pragma once

#include <sys/types.h>

namespace support {

constexpr char kRtThrottlingPath[] = "/proc/sys/kernel/sched_rt_runtime_us";
constexpr char kRtThrottlingSavedPath[] = "/tmp/tumblerix-sched_rt_runtime_us.saved";

class RtThrottlingOff {
  public:
    explicit RtThrottlingOff(int longestSeconds = 900);
    ~RtThrottlingOff();
    RtThrottlingOff(const RtThrottlingOff&) = delete;
    RtThrottlingOff& operator=(const RtThrottlingOff&) = delete;

    // Throttling is off because of this guard.
    bool active() const { return active_; }

  private:
    bool active_ = false;
    int watchdogPipe_ = -1;
    pid_t watchdog_ = -1;
};

// The value of sched_rt_runtime_us now (-2 when it cannot be read).
long rtRuntimeUs();

}  // namespace support
