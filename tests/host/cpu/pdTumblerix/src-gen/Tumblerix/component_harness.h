// Helpers for tests that run the lock component in this process: log lines
// routed to the monitoring port, keys pressed from a thread of their own as
// the panel key listener presses them, and waits on the module's state.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "ECOA.h"
#include "Tumblerix_External_Interface.h"
#include "Tumblerix_Tumblerix_modMain_Inst_Controller.h"
#include "posix_apos_binding.h"
#include "wire_facts.h"

namespace harness {

using namespace std::chrono_literals;

constexpr uint16_t kMonitoringPort = APOS_MONITORING_PORT;

inline const std::string kStatePrefix = "$3_Tumblerix/Tumblerix_modMain_Inst:";

// Log lines of the container levels and module states go to the monitoring
// port from here on.
inline void routeMonitoring() {
    create_tx_socket();
    setup_tx_addr(&txAddr_monitoring, "localhost", APOS_MONITORING_PORT);
}

// Presses each key of `keys` in order from a separate thread, as the panel
// key listener does: the lock key, the reset key (in upper case), any other
// character a digit key with that character.
inline void press(const std::string& keys) {
    std::thread listener([keys] {
        for (char key : keys) {
            if (key == support::kLockKey) {
                Tumblerix__lock();
            } else if (key == support::kResetKey) {
                Tumblerix__reset();
            } else {
                Tumblerix__digit(key);
            }
        }
    });
    listener.join();
}

inline ECOA_Platform__module_states_type state() {
    ECOA_Platform__module_states_type s;
    Tumblerix_Tumblerix_modMain_Inst_Controller__Get_Lifecycle_State(&s);
    return s;
}

inline bool waitForState(ECOA_Platform__module_states_type wanted,
                         std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (state() != wanted) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Queues a message of `id` without a parameter block, as the external
// interface and the lifecycle operations do; the controller's result.
inline ECOA__return_status queue(ECOA__int32 id, void* block = nullptr) {
    ILI_Message message = {};
    message.messageID = id;
    message.messageDataPointer = block;
    return Tumblerix_Tumblerix_modMain_Inst_Controller__Queue_Message(&message, 1);
}

}  // namespace harness
