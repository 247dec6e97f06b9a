// The PD manager's availability list and status protocol, watched from the
// PF manager's port and the monitoring endpoint.
#include "pdTumblerix_PD_Manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pdTumblerix_ELI_Support.h"
#include "pd_runtime_fixture.h"

namespace {

using namespace std::chrono_literals;
using pdtest::Bytes;
using testing::ElementsAre;
using testing::IsEmpty;

// PD 1 is the own PD and PD 0 its peer; any other number has no entry in the availability list.
class PdManager : public pdtest::PdRuntimeTest {
  protected:
    // The messages that reached the peer within `window`, fragment headers cut.
    std::vector<Bytes> sent(std::chrono::milliseconds window = 300ms) {
        std::vector<Bytes> out;
        for (auto& d : peer.drain(window)) {
            EXPECT_EQ(d.data[0], 0x31) << "one BEGIN-END fragment from platform 1";
            out.push_back(pdtest::content(d));
        }
        return out;
    }

    ELI_Message__PlatformStatus status(ECOA__uint32 pd) {
        // 99 is no status in use here, so a 0 for an unknown PD shows that the manager wrote it
        // and did not just leave the variable alone.
        ELI_Message__PlatformStatus s = 99;
        pdTumblerix_PD_Manager__Get_PD_Status(pd, &s);
        return s;
    }
};

TEST_F(PdManager, EveryPdStartsDownAndAnUnknownPdCountsAsDown) {
    EXPECT_EQ(status(0), 0u);
    EXPECT_EQ(status(1), 0u);
    EXPECT_EQ(status(7), 0u);
}

// Setting the status it already has sends nothing. Neither change of the own PD is logged, unlike
// the peer's coming up.
TEST_F(PdManager, EachChangeOfTheOwnStatusIsAnnouncedToThePeer) {
    pdTumblerix_PD_Manager__Set_PD_Status(1, 1);
    EXPECT_THAT(sent(), ElementsAre(pdtest::pdStatusMessage(1)));
    pdTumblerix_PD_Manager__Set_PD_Status(1, 1);
    EXPECT_THAT(sent(), IsEmpty());
    pdTumblerix_PD_Manager__Set_PD_Status(1, 0);
    EXPECT_THAT(sent(), ElementsAre(pdtest::pdStatusMessage(0)));
    EXPECT_THAT(monitor.lines(), IsEmpty());
}

// The steps are one sequence: each starts from the status the one before left, so they cannot be
// reordered. The answer depends on the old status as well as the new: 0 to 1 is answered, 1 to 1
// and 2 to 1 are not.
TEST_F(PdManager, OnlyAPeerComingUpFromDownIsAnsweredAndLogged) {
    struct Step {
        ECOA__uint32 pd;
        ELI_Message__PlatformStatus status;
        bool answered;  // own status sent to the peer, "PD 0 is now up" logged
    } steps[] = {
        {0, 1, true},  {0, 1, false}, {0, 0, false},
        {0, 1, true},  {0, 2, false}, {0, 1, false},  // from 2, not from 0
        {7, 1, false},                                // no entry: nothing changes
    };
    for (auto& s : steps) {
        SCOPED_TRACE("PD " + std::to_string(s.pd) + " to " + std::to_string(s.status));
        pdTumblerix_PD_Manager__Set_PD_Status(s.pd, s.status);
        if (s.answered) {
            // The own PD is down here, and a status message goes to a PD that is down.
            EXPECT_THAT(sent(), ElementsAre(pdtest::pdStatusMessage(0)));
            EXPECT_THAT(monitor.textsSinceMatch(), ElementsAre("PD 0 is now up\n"));
            // The line has already arrived, hence no waiting. Matching it moves the mark that
            // textsSinceMatch counts from, so that the next step sees only its own lines.
            monitor.waitFor("PD 0 is now up", 0ms);
        } else {
            EXPECT_THAT(sent(), IsEmpty());  // no versioned data pull to PD 0 either
            EXPECT_THAT(monitor.textsSinceMatch(), IsEmpty());
        }
        // PD 7 is left out, as it reads as down whatever was set; it is checked once after the
        // loop.
        if (s.pd == 0) {
            EXPECT_EQ(status(0), s.status);
        }
    }
    EXPECT_EQ(status(7), 0u);
}

TEST_F(PdManager, ARepeatedStatusRefreshesTheTimestamp) {
    pdTumblerix_PD_Manager__Set_PD_Status(0, 1);
    // Cleared by hand, so that a nonzero value afterwards can only come from the second call,
    // which changes no status. The own PD's entry stays at zero, as only the entry of the PD named
    // is refreshed.
    pdTumblerix_pdAvailabilityList[0].timestamp = {0, 0};
    pdTumblerix_PD_Manager__Set_PD_Status(0, 1);
    EXPECT_NE(pdTumblerix_pdAvailabilityList[0].timestamp.seconds, 0u);
    EXPECT_EQ(pdTumblerix_pdAvailabilityList[1].timestamp.seconds, 0u);
}

// The argument names the receiver, not the PD whose status is sent. The own PD is down here, so
// the message carries 0.
TEST_F(PdManager, StatusMessageCarriesTheOwnStatusWhoeverItGoesTo) {
    pdTumblerix_PD_Manager__Send_PD_Status(0);
    auto m = sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], pdtest::pdStatusMessage(0));
    // The payload ends with the deployment ID 0x0BB986B3, lowest byte first.
    EXPECT_EQ(Bytes(m[0].end() - 4, m[0].end()), (Bytes{0xB3, 0x86, 0xB9, 0x0B}));
}

TEST_F(PdManager, APeerSilentForSixWholeSecondsIsDeclaredDown) {
    pdTumblerix_PD_Manager__Set_PD_Status(0, 1);
    pdTumblerix_pdAvailabilityList[1].pdStatus = 1;  // the own PD is never timed out
    // Takes the answer to PD 0's coming up off the socket, or the last check would count it as
    // sent by the timeout.
    sent();
    ASSERT_TRUE(monitor.waitFor("PD 0 is now up"));
    pdTumblerix_pdAvailabilityList[0].timestamp = {100, 0};
    pdTumblerix_pdAvailabilityList[1].timestamp = {1, 0};

    // 5.9 seconds after the peer's timestamp of 100, still short of six. The own PD's timestamp is
    // far older, at 1, and must not matter.
    ECOA__hr_time almost{105, 900000000};
    pdTumblerix_PD_Manager__Check_PDs_At(&almost);
    EXPECT_EQ(status(0), 1u);
    EXPECT_THAT(monitor.textsSinceMatch(), IsEmpty());

    // Exactly six seconds after 100 the peer is down, so the limit itself already counts as too
    // long.
    ECOA__hr_time late{106, 0};
    pdTumblerix_PD_Manager__Check_PDs_At(&late);
    EXPECT_EQ(status(0), 0u);
    EXPECT_EQ(status(1), 1u);
    EXPECT_THAT(monitor.textsSinceMatch(), ElementsAre("PD Timeout for PD 0\n"));
    // A timeout is logged but not announced: the own status did not change.
    EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(PdManager, CheckPdsReadsTheClock) {
    pdTumblerix_PD_Manager__Set_PD_Status(0, 1);
    pdTumblerix_PD_Manager__Check_PDs();
    EXPECT_EQ(status(0), 1u) << "just heard from";
    // Ageing the timestamp by ten seconds, past the limit of six, saves the test from waiting for
    // real.
    pdTumblerix_pdAvailabilityList[0].timestamp.seconds -= 10;
    pdTumblerix_PD_Manager__Check_PDs();
    EXPECT_EQ(status(0), 0u);
}

}  // namespace
