// The PD runtime in this process with its channels up, the PD manager and the
// send path freshly initialised, and a test playing the PF manager on
// 127.0.0.1:60001 and the monitoring endpoint on 127.0.0.1:60421.
#pragma once

#include <gtest/gtest.h>

#include "pdTumblerix_ELI_Support.h"
#include "pdTumblerix_PD_Manager.h"
#include "pd_test_peer.h"
#include "posix_apos_binding.h"
#include "wire_facts.h"

namespace pdtest {

class PdRuntimeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(monitor.ok());
        posix_apos_binding__Initialise();
        pdTumblerix_ELI_Support__Initialise();
        pdTumblerix_PD_Manager__Initialise();
    }

    support::UdpEndpoint peer{support::kPeerPort};
    Monitor monitor;
};

}  // namespace pdtest
