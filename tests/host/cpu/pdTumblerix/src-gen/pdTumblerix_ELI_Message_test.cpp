// The ELI header and platform payloads in their wire form.
#include "pdTumblerix_ELI_Message.h"

#include <gtest/gtest.h>

#include "pd_test_peer.h"

namespace {

using pdtest::Bytes;

// Writing is compared with the first ELI_HEADER_SIZE bytes of a complete status message, as its
// payload is not part of the header. Reading then goes the other way, on a header made by hand.
TEST(EliMessage, HeaderOfASentStatusMessageIsLittleEndianOnEveryHost) {
    Bytes wire(ELI_HEADER_SIZE);
    ELIHeader h = pdTumblerix_ELI_Message__Platform_Header(ELI_PLATFORM_STATUS_MESSAGE, 8);
    pdTumblerix_ELI_Message__Put_Header(&h, wire.data());
    Bytes expected = pdtest::pdStatusMessage(1);
    expected.resize(ELI_HEADER_SIZE);
    EXPECT_EQ(wire, expected);

    ELIHeader back{};
    // After the payload come domain, version, sequence number and announced payload size. From the
    // platform on, the wire bytes simply count 01, 02 up to 10 (hex), so a swapped byte order or
    // two exchanged fields give a wrong number: 01 02 03 04 must read as 0x04030201.
    Bytes odd = pdtest::eliMessage(0x04030201, 0x08070605, {}, 3, 7, 0x100F0E0D, 0x0C0B0A09);
    pdTumblerix_ELI_Message__Get_Header(odd.data(), &back);
    EXPECT_EQ(back.ecoaMark, 0xEC0A);
    EXPECT_EQ(back.version, 7);
    EXPECT_EQ(back.domain, 3);
    EXPECT_EQ(back.logicalPlatform, 0x04030201u);
    EXPECT_EQ(back.ID, 0x08070605u);
    EXPECT_EQ(back.payloadSize, 0x0C0B0A09u);
    EXPECT_EQ(back.sequenceNumber, 0x100F0E0Du);
}

// A payload may be shorter than its full form as long as the field acted on is there: four bytes
// are enough for a status, three are not.
TEST(EliMessage, PlatformPayloadIsReadOnlyWhenItHoldsTheFieldActedOn) {
    struct Case {
        uint32_t id;
        Bytes payload;
        bool read;
    } cases[] = {
        {ELI_PLATFORM_STATUS_MESSAGE, pdtest::concat(pdtest::word(1), pdtest::word(7)), true},
        {ELI_PLATFORM_STATUS_MESSAGE, pdtest::word(1), true},  // deploymentID is not needed
        {ELI_PLATFORM_STATUS_MESSAGE, {1, 0, 0}, false},
        {ELI_VERSIONED_DATA_PULL_MESSAGE, pdtest::word(0xFFFFFFFF), true},
        {ELI_VERSIONED_DATA_PULL_MESSAGE, {}, false},
        {ELI_UNKNOWN_OPERATION_MESSAGE, {}, true},  // only reported
        {ELI_STATUS_REQUEST_MESSAGE, {}, true},
        {9, {}, true},
    };
    for (auto& c : cases) {
        PlatformELIPayload p;
        // A pattern that no case sends, so that a refused payload can be seen to leave the
        // caller's structure alone.
        p.platformStatus = {0xAAAAAAAA, 0xBBBBBBBB};
        bool read = pdTumblerix_ELI_Message__Get_Platform_Payload(
            c.id, c.payload.data(), static_cast<ECOA__uint32>(c.payload.size()), &p);
        EXPECT_EQ(read, c.read) << "ID " << c.id << ", " << c.payload.size() << " bytes";
        if (!c.read) {
            EXPECT_EQ(p.platformStatus.status, 0xAAAAAAAAu) << "untouched";
        }
    }
    PlatformELIPayload p;
    // With all eight bytes present the deployment ID is filled in too, not only the status that
    // the cases above need.
    Bytes status = pdtest::concat(pdtest::word(1), pdtest::word(0x0BB986B3));
    ASSERT_TRUE(pdTumblerix_ELI_Message__Get_Platform_Payload(1, status.data(), 8, &p));
    EXPECT_EQ(p.platformStatus.status, 1u);
    EXPECT_EQ(p.platformStatus.deploymentID, 0x0BB986B3u);
}

}  // namespace
