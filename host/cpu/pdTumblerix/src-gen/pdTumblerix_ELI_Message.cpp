// ELI header and platform payloads to and from their little-endian wire form.
#include "pdTumblerix_ELI_Message.h"

// Converts ELI headers and platform payloads between host records and wire bytes by shifting, so
// neither the host's byte order nor the buffer's alignment matters. The two 32-bit helpers carry
// the words of both headers and payloads. Inbound, the header is decoded first, its caller
// compares the announced payload size with the bytes received, and only then is the payload
// decoded by message ID. No state is kept between calls.
void pdTumblerix_ELI_Message__Put_Uint32(unsigned char* at, ECOA__uint32 value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    at[2] = static_cast<unsigned char>(value >> 16);
    at[3] = static_cast<unsigned char>(value >> 24);
}

ECOA__uint32 pdTumblerix_ELI_Message__Get_Uint32(const unsigned char* at) {
    // Each byte is widened to unsigned before its shift, since a byte of 0x80 or more shifted by
    // 24 would not fit a signed int. Bytes B3 86 B9 0B give 0x0BB986B3.
    return static_cast<ECOA__uint32>(at[0]) | static_cast<ECOA__uint32>(at[1]) << 8 |
           static_cast<ECOA__uint32>(at[2]) << 16 | static_cast<ECOA__uint32>(at[3]) << 24;
}

void pdTumblerix_ELI_Message__Put_Header(const ELIHeader* header, unsigned char* buffer) {
    buffer[0] = static_cast<unsigned char>(header->ecoaMark);
    buffer[1] = static_cast<unsigned char>(header->ecoaMark >> 8);
    buffer[2] = header->version;
    buffer[3] = header->domain;
    pdTumblerix_ELI_Message__Put_Uint32(buffer + 4, header->logicalPlatform);
    pdTumblerix_ELI_Message__Put_Uint32(buffer + 8, header->ID);
    pdTumblerix_ELI_Message__Put_Uint32(buffer + 12, header->payloadSize);
    pdTumblerix_ELI_Message__Put_Uint32(buffer + 16, header->sequenceNumber);
}

void pdTumblerix_ELI_Message__Get_Header(const unsigned char* buffer, ELIHeader* header) {
    // Both bytes promote to int, which holds any 16-bit result, so the cast loses nothing: 0x0A |
    // 0xEC << 8 is 0xEC0A.
    header->ecoaMark = static_cast<ECOA__uint16>(buffer[0] | buffer[1] << 8);
    header->version = buffer[2];
    header->domain = buffer[3];
    header->logicalPlatform = pdTumblerix_ELI_Message__Get_Uint32(buffer + 4);
    header->ID = pdTumblerix_ELI_Message__Get_Uint32(buffer + 8);
    header->payloadSize = pdTumblerix_ELI_Message__Get_Uint32(buffer + 12);
    header->sequenceNumber = pdTumblerix_ELI_Message__Get_Uint32(buffer + 16);
}

ELIHeader pdTumblerix_ELI_Message__Platform_Header(ECOA__uint32 ID, ECOA__uint32 payloadSize) {
    ELIHeader h{};
    h.ecoaMark = ELI_ECOA_MARK;
    h.version = ELI_VERSION;
    h.domain = ELI_Message__Domain_PLATFORM;
    h.logicalPlatform = 1;  // the own PD
    h.ID = ID;
    // Counts only the bytes after the header: 8 for a full status message of 28 bytes.
    h.payloadSize = payloadSize;
    h.sequenceNumber = 0;
    return h;
}

ECOA__uint32 pdTumblerix_ELI_Message__Platform_Payload_Needed(ECOA__uint32 ID) {
    switch (ID) {
        case ELI_PLATFORM_STATUS_MESSAGE:  // the status; deploymentID is not needed
        case ELI_VERSIONED_DATA_PULL_MESSAGE:
            return 4;
        default:
            return 0;
    }
}

bool pdTumblerix_ELI_Message__Get_Platform_Payload(ECOA__uint32 ID, const unsigned char* payload,
                                                   ECOA__uint32 payloadSize,
                                                   PlatformELIPayload* out) {
    // Guards the reads below that have no size test of their own, so it must stay ahead of the
    // switch.
    if (payloadSize < pdTumblerix_ELI_Message__Platform_Payload_Needed(ID)) {
        return false;
    }
    switch (ID) {
        case ELI_PLATFORM_STATUS_MESSAGE:
            out->platformStatus.status = pdTumblerix_ELI_Message__Get_Uint32(payload);
            // A payload of 4 to 7 bytes passes the check above with a status but no complete
            // second word, so bytes 4 to 7 are read only from size 8 on.
            out->platformStatus.deploymentID =
                payloadSize >= PLATFORM_STATUS_SIZE
                    ? pdTumblerix_ELI_Message__Get_Uint32(payload + 4)
                    : 0;
            break;
        case ELI_UNKNOWN_OPERATION_MESSAGE:  // only reported, so its euid is optional
            // The needed size for this ID is 0, so even an empty payload gets here and the size
            // must be tested before reading.
            out->unknownOperation.euid = payloadSize >= PLATFORM_EUID_SIZE
                                             ? pdTumblerix_ELI_Message__Get_Uint32(payload)
                                             : 0;
            break;
        case ELI_VERSIONED_DATA_PULL_MESSAGE:
            out->versionedDataPull.euid = pdTumblerix_ELI_Message__Get_Uint32(payload);
            break;
        // Nothing is written to the union here although the result is true, so a caller may read
        // only the member that belongs to the ID it passed.
        default:
            break;
    }
    return true;
}
