// The PD manager: availability list, status protocol with the peer PD, and
// the platform messages it sends.
#include "pdTumblerix_PD_Manager.h"

#include <array>

#include "ECOA_time_utils.h"
#include "ecoaLogLimit.h"
#include "pdTumblerix_ELI_Support.h"
#include "pdTumblerix_Log.h"

// Keeps a status and an update time for each known PD and turns changes of status into platform
// messages. After start-up a status enters through Set_PD_Status, which stores it, compares it
// with the previous one and on certain changes calls the send functions; these hand a message
// built on the stack to the ELI support. Check_PDs feeds the same path when a peer has gone
// silent. Initialise has to run first: entries are found by their pdID, and both hold 0 until
// then.
PD_Availability_List_Type pdTumblerix_pdAvailabilityList;

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// A peer that has sent no status for more than this many whole seconds is
// declared down by Check_PDs.
constexpr ECOA__uint32 kPeerTimeoutSeconds = 5;

// A sender can make a PD go down and up again with every pair of messages.

// The messages are small and of fixed size, so they are built on the stack:
// nothing to allocate, nothing that can fail.
template <std::size_t N>
void sendPlatformMessage(ECOA__uint32 ID, ECOA__uint32 field, ECOA__uint32 pdID,
                         const ECOA__uint32* secondField) {
    // Zero-filled, so a byte that no field covers goes out as 0. N must leave room for 4 bytes
    // after the header, or 8 with a second field.
    std::array<unsigned char, N> message{};
    // The length given to the header is that of the payload alone, without the header's own bytes.
    ELIHeader header = pdTumblerix_ELI_Message__Platform_Header(ID, N - ELI_HEADER_SIZE);
    pdTumblerix_ELI_Message__Put_Header(&header, message.data());
    pdTumblerix_ELI_Message__Put_Uint32(message.data() + ELI_HEADER_SIZE, field);
    if (secondField != nullptr) {
        pdTumblerix_ELI_Message__Put_Uint32(message.data() + ELI_HEADER_SIZE + 4, *secondField);
    }
    pdTumblerix_ELI_Support__SendPDELIMessage(message.data(), static_cast<int>(N), pdID);
}

}  // namespace

void pdTumblerix_PD_Manager__Initialise() {
    for (int i = 0; i < PD_AVAILABILITY_LIST_SIZE; ++i) {
        pdTumblerix_pdAvailabilityList[i].pdID = static_cast<ECOA__uint32>(i);
        pdTumblerix_pdAvailabilityList[i].pdStatus.store(ELI_Message__PlatformStatus_DOWN,
                                                         kRelaxed);
    }
}

void pdTumblerix_PD_Manager__Get_PD_Status(ECOA__uint32 pdID, ELI_Message__PlatformStatus* status) {
    *status = ELI_Message__PlatformStatus_DOWN;
    for (auto& entry : pdTumblerix_pdAvailabilityList) {
        if (entry.pdID == pdID) {
            *status = entry.pdStatus.load(kRelaxed);
        }
    }
}

void pdTumblerix_PD_Manager__Set_PD_Status(ECOA__uint32 pdID, ELI_Message__PlatformStatus status) {
    for (auto& entry : pdTumblerix_pdAvailabilityList) {
        if (entry.pdID != pdID) {
            continue;
        }
        ELI_Message__PlatformStatus previous = entry.pdStatus.load(kRelaxed);
        entry.pdStatus.store(status, kRelaxed);
        ECOA_get_relative_local_time(&entry.timestamp);

        if (pdID == PD_OWN) {
            if (status != previous) {
                pdTumblerix_PD_Manager__Send_PD_Status(PD_PEER);
            }
        } else if (previous == ELI_Message__PlatformStatus_DOWN &&
                   status == ELI_Message__PlatformStatus_UP) {
            pdTumblerix_PD_Manager__Send_PD_Status(pdID);
            if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "PD_Manager: PD now up")) {
                pdTumblerix_Log__Line("PD %d is now up\n", static_cast<int>(pdID));
            }
            if (pdID != PD_PEER) {
                pdTumblerix_PD_Manager__Send_Versioned_Data_Request(pdID);
            }
        }
    }
}

void pdTumblerix_PD_Manager__Send_PD_Status(ECOA__uint32 pdID) {
    ELI_Message__PlatformStatus own;
    pdTumblerix_PD_Manager__Get_PD_Status(PD_OWN, &own);
    const ECOA__uint32 deploymentID = ELI_DEPLOYMENT_ID;
    sendPlatformMessage<PLATFORM_STATUS_MESSAGE_SIZE>(ELI_PLATFORM_STATUS_MESSAGE, own, pdID,
                                                      &deploymentID);
}

void pdTumblerix_PD_Manager__Send_Versioned_Data_Request(ECOA__uint32 pdID) {
    sendPlatformMessage<VERSIONED_DATA_PULL_MESSAGE_SIZE>(ELI_VERSIONED_DATA_PULL_MESSAGE,
                                                          ELI_ALL_VERSIONED_DATA, pdID, nullptr);
}

void pdTumblerix_PD_Manager__Send_Versioned_Data(ECOA__uint32 /*pdID*/) {}

void pdTumblerix_PD_Manager__Send_Single_Versioned_Data(ECOA__uint32 /*euid*/) {}

void pdTumblerix_PD_Manager__Check_PDs() {
    ECOA__hr_time now;
    ECOA_get_relative_local_time(&now);
    pdTumblerix_PD_Manager__Check_PDs_At(&now);
}

void pdTumblerix_PD_Manager__Check_PDs_At(const ECOA__hr_time* now) {
    for (auto& entry : pdTumblerix_pdAvailabilityList) {
        if (entry.pdID == PD_OWN ||
            entry.pdStatus.load(kRelaxed) != ELI_Message__PlatformStatus_UP) {
            continue;
        }
        // Nanoseconds do not count: an update at 10.9 s times out at 16.0 s (15 < 16), while one
        // at 10.0 s still holds at 15.9 s (15 < 15 is false).
        if (entry.timestamp.seconds + kPeerTimeoutSeconds < now->seconds) {
            pdTumblerix_Log__Line("PD Timeout for PD %d\n", static_cast<int>(entry.pdID));
            // Through Set_PD_Status, a peer going down causes no message, but its next UP counts
            // as a change and is answered with the own status.
            pdTumblerix_PD_Manager__Set_PD_Status(entry.pdID, ELI_Message__PlatformStatus_DOWN);
        }
    }
}
