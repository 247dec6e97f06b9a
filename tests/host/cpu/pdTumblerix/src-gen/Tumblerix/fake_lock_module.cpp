// The stand-in lock module.
#include "fake_lock_module.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "Tumblerix_modMain_Im.h"
#include "Tumblerix_modMain_Im_container.h"

namespace fake_module {
namespace {

// Guards record, caller and held, which the thread running the entry points shares with the test's
// threads.
std::mutex mutex;
// Signalled both when a call is recorded and when keys are released, so waiters of either kind
// wake and test their own condition again.
std::condition_variable changed;
std::vector<std::string> record;
pthread_t caller;
std::string held;

void note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    record.push_back(call);
    caller = pthread_self();
    changed.notify_all();
}

// Blocks the calling thread until no copy of key is left in held; a key that was never held passes
// straight through.
void waitIfHeld(char key) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [key] { return held.find(key) == std::string::npos; });
}

// The terminator is not copied: current_size carries the length, 7 for "bad key".
ECOA__log text(const char* s) {
    ECOA__log log = {};
    log.current_size = static_cast<ECOA__uint32>(strlen(s));
    memcpy(log.data, s, log.current_size);
    return log;
}

}  // namespace

std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return record;
}

// The record is never cleared, so n counts from the first call: 2 is reached after INITIALIZE and
// START. False on time-out.
bool waitForCalls(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [n] { return record.size() >= n; });
}

// Searches the whole record, so an equal call made earlier satisfies it at once.
bool waitForCall(const std::string& call, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        for (const std::string& c : record) {
            if (c == call) {
                return true;
            }
        }
        return false;
    });
}

// Needs no notify, since adding keys can't end a wait.
void hold(const std::string& keys) {
    std::lock_guard<std::mutex> lock(mutex);
    held += keys;
}

void release(char key) {
    std::lock_guard<std::mutex> lock(mutex);
    // Erases every copy, so one release undoes repeated holds of the same key.
    for (size_t at; (at = held.find(key)) != std::string::npos;) {
        held.erase(at, 1);
    }
    changed.notify_all();
}

void releaseAll() {
    std::lock_guard<std::mutex> lock(mutex);
    held.clear();
    changed.notify_all();
}

pthread_t lastCaller() {
    std::lock_guard<std::mutex> lock(mutex);
    return caller;
}

}  // namespace fake_module

using fake_module::note;

void Tumblerix_modMain_Im__INITIALIZE__received(Tumblerix_modMain_Im__context*) {
    note("INITIALIZE");
}
void Tumblerix_modMain_Im__START__received(Tumblerix_modMain_Im__context*) {
    note("START");
}
void Tumblerix_modMain_Im__STOP__received(Tumblerix_modMain_Im__context*) {
    note("STOP");
}
void Tumblerix_modMain_Im__SHUTDOWN__received(Tumblerix_modMain_Im__context*) {
    note("SHUTDOWN");
}
void Tumblerix_modMain_Im__lock__received(Tumblerix_modMain_Im__context*) {
    note("lock");
}
void Tumblerix_modMain_Im__reset__received(Tumblerix_modMain_Im__context*) {
    note("reset");
}

void Tumblerix_modMain_Im__digit__received(Tumblerix_modMain_Im__context* context, ECOA__char8 ch) {
    // Recorded before the wait, so a test can see the call while its handler is still held.
    note(std::string("digit:") + ch);
    fake_module::waitIfHeld(ch);
    if (ch == 'E') {
        Tumblerix_modMain_Im_container__raise_error(context, fake_module::text("bad key"));
        note("digit:E returned");
    } else if (ch == 'F') {
        Tumblerix_modMain_Im_container__raise_fatal_error(context, fake_module::text("fatal key"));
    }
}
