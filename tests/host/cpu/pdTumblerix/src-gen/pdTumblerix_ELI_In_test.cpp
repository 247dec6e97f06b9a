// The dispatch of what comes in: it waits for the own PD to be up, refuses
// a message whose header does not fit it, and keeps the own PD's status to
// the start-up.
#include "pdTumblerix_ELI_In.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "pdTumblerix_PD_Manager.h"
#include "pd_runtime_fixture.h"

namespace {

using namespace std::chrono_literals;
using pdtest::Bytes;

class EliIn : public pdtest::PdRuntimeTest {
  protected:
    // Hands a copy of `m` to the inbound dispatch, which releases it.
    void dispatch(const Bytes& m) {
        auto* copy = static_cast<unsigned char*>(std::malloc(m.size()));
        std::memcpy(copy, m.data(), m.size());
        pdTumblerix_processELIMessage(copy, static_cast<uint32_t>(m.size()));
    }
};

TEST_F(EliIn, DispatchWaitsForTheOwnPdAndNeverReadsPastAMessage) {
    dispatch(pdtest::statusMessage(0, 1));
    ELI_Message__PlatformStatus s = 9;
    pdTumblerix_PD_Manager__Get_PD_Status(0, &s);
    EXPECT_EQ(s, 0u) << "released unprocessed while the own PD is down";

    pdTumblerix_pdAvailabilityList[1].pdStatus = 1;
    // A header announcing more payload than the message holds.
    dispatch(pdtest::eliMessage(0, 1, pdtest::word(1), 2, 2, 0, 100));
    ASSERT_TRUE(
        monitor.waitFor("ELI_In dropped a message of 24 bytes announcing a payload of 100"));
    dispatch(Bytes{0x0A, 0xEC, 2, 2});
    ASSERT_TRUE(monitor.waitFor("ELI_In dropped a message of 4 bytes: no room for its header"));
    pdTumblerix_PD_Manager__Get_PD_Status(0, &s);
    EXPECT_EQ(s, 0u);
    EXPECT_FALSE(peer.receive(200ms));
}

// Only the start-up sets the own PD's status: a message naming the own PD as
// its sender must not set it down, or the PD would dispatch nothing ever
// again.
TEST_F(EliIn, AStatusMessageNamingTheOwnPdIsDroppedAndTheOwnPdStaysUp) {
    pdTumblerix_pdAvailabilityList[1].pdStatus = 1;
    dispatch(pdtest::statusMessage(1, 0));
    ASSERT_TRUE(monitor.waitFor(
        "ELI_In dropped a platform status message naming this PD (1) as its sender\n"));
    ELI_Message__PlatformStatus s = 9;
    pdTumblerix_PD_Manager__Get_PD_Status(1, &s);
    EXPECT_EQ(s, 1u);
    EXPECT_FALSE(peer.receive(200ms)) << "nothing announced: the own status did not change";

    dispatch(pdtest::statusMessage(0, 1));  // and the PD still serves its peer
    ASSERT_TRUE(monitor.waitFor("PD 0 is now up\n"));
    EXPECT_TRUE(peer.receive(5s));
}

}  // namespace
