// What the tools and tests know of the locks from outside, in one place: the
// loopback ports, the display, the keys and the lock's pace. The locks keep
// constants of their own; a tool or test that disagreed with them would
// fail against the real program rather than agree with itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace support {

// UDP ports on 127.0.0.1.
constexpr uint16_t kKeyPort = 9000;          // the lock takes one key a datagram here
constexpr uint16_t kDisplayPort = 9001;      // the lock sends its display texts here
constexpr uint16_t kPdPort = 60000;          // pdTumblerix takes ELI messages here
constexpr uint16_t kPeerPort = 60001;        // the peer platform (PF manager) listens here
constexpr uint16_t kMonitoringPort = 60421;  // pdTumblerix sends its log lines here

// A display text is this many characters ("--12", "WAIT").
constexpr size_t kDisplayLength = 4;

// The keys, as the locks take them (either case for the letters).
constexpr char kLockKey = 'L';   // stores the four digits entered as the code and locks
constexpr char kResetKey = 'R';  // clears the entry
constexpr bool isDigitKey(char key) {
    return key >= '0' && key <= '9';
}
constexpr bool isLockKey(char key) {
    return key == kLockKey || key == kLockKey + ('a' - 'A');
}
constexpr bool isResetKey(char key) {
    return key == kResetKey || key == kResetKey + ('a' - 'A');
}
constexpr bool isKeypadKey(char key) {
    return isDigitKey(key) || isLockKey(key) || isResetKey(key);
}

// The lock's pace: each step of the locking sequence, the pause after a
// third wrong code ("WAIT"), and the gap the panel leaves between two keys
// so that a paste never outruns the keys pdTumblerix queues.
constexpr std::chrono::milliseconds kLockingStep{250};
constexpr std::chrono::seconds kWait{10};
constexpr std::chrono::milliseconds kPanelKeyGap{40};

// What pdTumblerix holds for messages under reassembly, whoever sends them:
// at most this many bytes and this many messages at once. The flood tool and
// the benchmarks hold its resident memory against them.
constexpr size_t kReassemblyBudget = 4 * 1024 * 1024;
constexpr size_t kMaxUnderAssembly = 32;

}  // namespace support
