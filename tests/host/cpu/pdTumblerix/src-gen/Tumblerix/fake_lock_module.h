// A stand-in for the lock module in tests of the container: its entry points
// record every call in order, a digit handler can be held until the test lets
// it go, and two keys raise faults through the container services.
//
// Linked into a test executable, its entry points take the place of the lock
// module's (the static library's object is then never pulled in).
//
// Digit keys: 'E' raises an error and records "digit:E returned" when the
// service returns; 'F' raises a fatal error.
#pragma once

#include <pthread.h>

#include <chrono>
#include <string>
#include <vector>

namespace fake_module {

// Every entry point called so far: "INITIALIZE", "START", "STOP", "SHUTDOWN",
// "digit:<ch>", "lock", "reset".
std::vector<std::string> calls();

// Waits until `calls` holds `n` entries, or holds `call`.
bool waitForCalls(size_t n, std::chrono::milliseconds timeout);
bool waitForCall(const std::string& call, std::chrono::milliseconds timeout);

// The digit handler of each character of `keys`, once it has recorded its
// call, waits until the test releases that character.
void hold(const std::string& keys);
void release(char key);
void releaseAll();

// The thread that ran the last recorded call.
pthread_t lastCaller();

}  // namespace fake_module
