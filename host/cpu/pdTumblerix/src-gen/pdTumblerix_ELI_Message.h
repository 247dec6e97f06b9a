// The layout of an ELI message: the 20-byte ELI header and the payloads of
// the platform messages, with their little-endian wire form.
//
//   offset 0  ecoaMark         2 bytes  0xEC0A, sent as 0x0A 0xEC
//          2  version          1        2 in every message sent
//          3  domain           1        1 service operation, 2 platform
//          4  logicalPlatform  4        the sender's PD id
//          8  ID               4        platform message ID, or operation UID
//         12  payloadSize      4        bytes after the header
//         16  sequenceNumber   4        0 in every platform message sent
//         20  payload
//
// The records hold host values; the wire form is written and read byte by
// byte, least significant byte first, so the bytes are the same on every host.
#pragma once

#include <cstddef>

#include "ECOA.h"
#include "reassemble.h"

typedef ECOA__uint8 ELI_Message__Version;
typedef ECOA__uint8 ELI_Message__Domain;
typedef ECOA__uint32 ELI_Message__PlatformStatus;

constexpr ECOA__uint16 ELI_ECOA_MARK = 0xEC0A;
constexpr ELI_Message__Version ELI_VERSION = 2;
constexpr ELI_Message__Domain ELI_Message__Domain_SERVICE_OPERATION = 1;
constexpr ELI_Message__Domain ELI_Message__Domain_PLATFORM = 2;
constexpr ELI_Message__PlatformStatus ELI_Message__PlatformStatus_DOWN = 0;
constexpr ELI_Message__PlatformStatus ELI_Message__PlatformStatus_UP = 1;

// Platform message IDs (domain 2).
constexpr ECOA__uint32 ELI_PLATFORM_STATUS_MESSAGE = 1;
constexpr ECOA__uint32 ELI_STATUS_REQUEST_MESSAGE = 2;
constexpr ECOA__uint32 ELI_UNKNOWN_OPERATION_MESSAGE = 3;
constexpr ECOA__uint32 ELI_VERSIONED_DATA_PULL_MESSAGE = 4;

constexpr ECOA__uint32 ELI_DEPLOYMENT_ID = 0x0BB986B3;
constexpr ECOA__uint32 ELI_ALL_VERSIONED_DATA = 0xFFFFFFFF;  // euid asking for all of it

struct ELIHeader {
    ECOA__uint16 ecoaMark;
    ELI_Message__Version version;
    ELI_Message__Domain domain;
    ECOA__uint32 logicalPlatform;
    ECOA__uint32 ID;
    ECOA__uint32 payloadSize;
    ECOA__uint32 sequenceNumber;
};

// The wire layer joins messages by this same header.
constexpr std::size_t ELI_HEADER_SIZE = REASSEMBLE_ELI_HEADER_SIZE;
constexpr std::size_t ELI_HEADER_ID_OFFSET = 8;

// The record has the wire layout's field order and no padding, so a header
// is the same 20 bytes wherever it is described.
static_assert(sizeof(ELIHeader) == ELI_HEADER_SIZE, "ELI header is 20 bytes");
static_assert(offsetof(ELIHeader, version) == 2 && offsetof(ELIHeader, domain) == 3,
              "version and domain follow the mark");
static_assert(offsetof(ELIHeader, logicalPlatform) == 4 &&
                  offsetof(ELIHeader, ID) == ELI_HEADER_ID_OFFSET &&
                  offsetof(ELIHeader, payloadSize) == 12 &&
                  offsetof(ELIHeader, sequenceNumber) == 16,
              "32-bit fields at 4, 8, 12, 16");

// Platform message payloads; every field is a 32-bit little-endian word.
struct PlatformStatus {
    ELI_Message__PlatformStatus status;
    ECOA__uint32 deploymentID;
};
struct UnknownOperation {
    ECOA__uint32 euid;
};
struct VersionedDataPull {
    ECOA__uint32 euid;
};
struct DeploymentChangeRequest {
    ECOA__uint32 deploymentID;
};
struct DeploymentChangeRequestAck {
    ECOA__uint32 status;
};
union PlatformELIPayload {
    PlatformStatus platformStatus;
    UnknownOperation unknownOperation;
    VersionedDataPull versionedDataPull;
    DeploymentChangeRequest deploymentChangeRequest;
    DeploymentChangeRequestAck deploymentChangeRequestAck;
};

constexpr std::size_t PLATFORM_STATUS_SIZE = 8;
constexpr std::size_t PLATFORM_EUID_SIZE = 4;  // unknown operation, versioned data pull
static_assert(sizeof(PlatformStatus) == PLATFORM_STATUS_SIZE, "status and deploymentID");
static_assert(sizeof(VersionedDataPull) == PLATFORM_EUID_SIZE, "one euid");

// The two platform messages the PD sends: header plus payload.
constexpr std::size_t PLATFORM_STATUS_MESSAGE_SIZE = ELI_HEADER_SIZE + PLATFORM_STATUS_SIZE;
constexpr std::size_t VERSIONED_DATA_PULL_MESSAGE_SIZE = ELI_HEADER_SIZE + PLATFORM_EUID_SIZE;
static_assert(PLATFORM_STATUS_MESSAGE_SIZE == 28 && VERSIONED_DATA_PULL_MESSAGE_SIZE == 24,
              "message sizes on the wire");

// One 32-bit word at `at`, least significant byte first.
void pdTumblerix_ELI_Message__Put_Uint32(unsigned char* at, ECOA__uint32 value);
ECOA__uint32 pdTumblerix_ELI_Message__Get_Uint32(const unsigned char* at);

// The header's 20 wire bytes at `buffer`, and back.
void pdTumblerix_ELI_Message__Put_Header(const ELIHeader* header, unsigned char* buffer);
void pdTumblerix_ELI_Message__Get_Header(const unsigned char* buffer, ELIHeader* header);

// A header of a platform message sent by the PD: mark, version 2, domain 2,
// logical platform 1, sequence number 0, the given ID and payload size.
ELIHeader pdTumblerix_ELI_Message__Platform_Header(ECOA__uint32 ID, ECOA__uint32 payloadSize);

// The payload fields that platform message `ID` carries, read from the
// `payloadSize` bytes at `payload` into `out`. False, with `out` untouched,
// when the payload is shorter than the fields the message is acted on by
// (the status of a status message, the euid of a versioned data pull);
// fields beyond those read as 0 when absent; true for IDs that carry none.
bool pdTumblerix_ELI_Message__Get_Platform_Payload(ECOA__uint32 ID, const unsigned char* payload,
                                                   ECOA__uint32 payloadSize,
                                                   PlatformELIPayload* out);

// The payload bytes that platform message `ID` needs to be acted on.
ECOA__uint32 pdTumblerix_ELI_Message__Platform_Payload_Needed(ECOA__uint32 ID);
