// Inbound dispatch of complete ELI messages.
#include "pdTumblerix_ELI_In.h"

#include <cstdlib>

#include "ecoaLogLimit.h"
#include "pdTumblerix_Log.h"
#include "pdTumblerix_PD_Manager.h"

namespace {

// Every line here is caused by a received message, and any local sender can
// send those as fast as it likes: each kind of line is rate-limited.

// The header of a message that holds at least the payload its header
// announces; false, with one log line, for any other.
bool readHeader(const unsigned char* message, uint32_t messageSize, ELIHeader* header) {
    if (messageSize < ELI_HEADER_SIZE) {
        if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "ELI_In: message without header")) {
            pdTumblerix_Log__Line("ELI_In dropped a message of %u bytes: no room for its header\n",
                                  static_cast<unsigned>(messageSize));
        }
        return false;
    }
    pdTumblerix_ELI_Message__Get_Header(message, header);
    if (header->payloadSize > messageSize - ELI_HEADER_SIZE) {
        if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "ELI_In: payload size mismatch")) {
            pdTumblerix_Log__Line(
                "ELI_In dropped a message of %u bytes announcing a payload of %u bytes\n",
                static_cast<unsigned>(messageSize), static_cast<unsigned>(header->payloadSize));
        }
        return false;
    }
    return true;
}

}  // namespace

void pdTumblerix_processELIMessage(unsigned char* message, uint32_t messageSize) {
    ELI_Message__PlatformStatus own;
    pdTumblerix_PD_Manager__Get_PD_Status(PD_OWN, &own);
    ELIHeader header;
    if (own == ELI_Message__PlatformStatus_UP && readHeader(message, messageSize, &header)) {
        if (header.domain == ELI_Message__Domain_SERVICE_OPERATION) {
            pdTumblerix_processServiceOpELI(message + ELI_HEADER_SIZE, header);
        } else if (header.domain == ELI_Message__Domain_PLATFORM) {
            pdTumblerix_processPDELI(message + ELI_HEADER_SIZE, header);
        }
    }
    std::free(message);
}

void pdTumblerix_processPDELI(const unsigned char* payload_ptr, ELIHeader header) {
    const ECOA__uint32 ID = header.ID;
    const ECOA__uint32 pdID = header.logicalPlatform;
    PlatformELIPayload payload;
    if (!pdTumblerix_ELI_Message__Get_Platform_Payload(ID, payload_ptr, header.payloadSize,
                                                       &payload)) {
        if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "ELI_In: short platform payload")) {
            pdTumblerix_Log__Line(
                "ELI_In dropped platform message %u from PD %u: payload of %u bytes, %u needed\n",
                static_cast<unsigned>(ID), static_cast<unsigned>(pdID),
                static_cast<unsigned>(header.payloadSize),
                static_cast<unsigned>(pdTumblerix_ELI_Message__Platform_Payload_Needed(ID)));
        }
        return;
    }
    switch (ID) {
        case ELI_PLATFORM_STATUS_MESSAGE:
            // Only this PD's start-up sets its own status. A sender naming
            // this PD could otherwise set it down, and a PD that is down
            // dispatches nothing more, so it would never come up again.
            if (pdID == PD_OWN) {
                if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "ELI_In: status naming this PD")) {
                    pdTumblerix_Log__Line(
                        "ELI_In dropped a platform status message naming this PD (%u) as its "
                        "sender\n",
                        static_cast<unsigned>(pdID));
                }
                break;
            }
            pdTumblerix_PD_Manager__Set_PD_Status(pdID, payload.platformStatus.status);
            break;
        case ELI_STATUS_REQUEST_MESSAGE:
            pdTumblerix_PD_Manager__Send_PD_Status(pdID);
            break;
        case ELI_UNKNOWN_OPERATION_MESSAGE:
            if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "ELI_In: UNKNOWN_OPERATION")) {
                pdTumblerix_Log__Line("ELI_In received UNKNOWN_OPERATION error");
            }
            break;
        case ELI_VERSIONED_DATA_PULL_MESSAGE:
            if (payload.versionedDataPull.euid == ELI_ALL_VERSIONED_DATA) {
                pdTumblerix_PD_Manager__Send_Versioned_Data(pdID);
            } else {
                pdTumblerix_PD_Manager__Send_Single_Versioned_Data(payload.versionedDataPull.euid);
            }
            break;
        default:
            if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "ELI_In: unhandled message type")) {
                pdTumblerix_Log__Line("ELI_In received an unhandled message type");
            }
            break;
    }
}

void pdTumblerix_processServiceOpELI(const unsigned char* /*payload_ptr*/, ELIHeader /*header*/) {}
