// What the end-to-end tests of the real pdTumblerix share: the program
// started until it listens for the panel, the control panel's display port
// (9001), and ELI messages sent to the lock (60000) as the PF manager sends
// them. Each suite adds its own start(): what it waits for beyond the line.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "pd_test_peer.h"
#include "wire_facts.h"

namespace pdtest {

// The line the program prints once it serves the panel.
const std::string kListening = "Listening for the control panel...";

class PdProgramTest : public ::testing::Test {
  protected:
    // Starts `lock` (after `prefix`, for example setpriv options) and waits
    // until it listens for the panel.
    static void startProgram(support::ChildProcess& lock,
                             const std::vector<std::string>& prefix = {}) {
        using namespace std::chrono_literals;
        ASSERT_TRUE(lock.start(support::programPath("PDTUMBLERIX"), {}, prefix));
        ASSERT_TRUE(lock.waitFor(kListening, 30s)) << lock.output();
    }

    // An ELI message sent from `from` to the lock's ELI port, fragment by
    // fragment, every fragment from that one socket as a peer sends them
    // (the lock joins each sender's fragments on their own).
    static void sendToLock(const support::UdpEndpoint& from, const Bytes& message) {
        for (auto& d : fragments(message)) {
            ASSERT_TRUE(from.sendTo(support::kPdPort, d));
        }
    }

    support::UdpEndpoint panel{support::kDisplayPort};
};

}  // namespace pdtest
