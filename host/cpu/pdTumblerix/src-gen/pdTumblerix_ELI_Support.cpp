// ELI messages out to the other PDs and in from them.
#include "pdTumblerix_ELI_Support.h"

#include <arpa/inet.h>

#include <array>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "fragment.h"
#include "ecoaLogLimit.h"
#include "osl004_apos.h"
#include "pdTumblerix_ELI_In.h"
#include "pdTumblerix_ELI_Message.h"
#include "pdTumblerix_Log.h"
#include "pdTumblerix_PD_Manager.h"
#include "pdTumblerix_VC_IDS.h"
#include "posix_apos_binding.h"
#include "reassemble.h"

uint16_t count[ELI_SUPPORT_VC_COUNT];

namespace {

int pdTumblerix_Send_ELI_SemaphoreID = -1;

// The fragments of a send carry this platform and channel id.
constexpr uint8_t kSenderPlatformId = 1;
constexpr uint8_t kSenderChannelId = 1;

constexpr int kReceiveBufferSize = FRAGMENT_SIZE;  // the largest UDP payload

// The sender of a datagram as reassembly keys it: the address's bytes as
// they are (network order), the port in host order.
ELI_sender senderOf(const sockaddr_in& source) {
    ELI_sender sender{};
    static_assert(sizeof sender.address == sizeof source.sin_addr.s_addr, "an IPv4 address");
    std::memcpy(sender.address, &source.sin_addr.s_addr, sizeof sender.address);
    sender.port = ntohs(source.sin_port);
    return sender;
}

// Answers to received messages can fail like this as often as messages
// arrive: rate-limited. The lock's own messages (its status at start-up) are
// not answers, and their failures are always logged.

// True on the ELI receive thread while it handles a received message: what
// it sends meanwhile answers that message.
thread_local bool answering = false;

static_assert(ELI_SUPPORT_MAX_MESSAGE_SIZE == ELI_SUPPORT_MAX_FRAGMENTS * PAYLOAD_SIZE,
              "five full fragments");

// Cuts the message and sends its datagrams in order on `vc`, under the send
// semaphore. The VC has been checked to have a counter.
void sendOnVC(int vc, const unsigned char* message, int size) {
    Wait_For_Semaphore_Status_Type waited;
    Wait_For_Semaphore(pdTumblerix_Send_ELI_SemaphoreID, &APOS_NO_LIMIT_TIMEOUT, &waited);
    if (waited != Wait_For_Semaphore_OK) {
        pdTumblerix_Log__Line("ERROR - getting pdTumblerix_Send_ELI_SemaphoreID\n");
        return;
    }
    std::array<fragmentObj_t, ELI_SUPPORT_MAX_FRAGMENTS> fragments{};
    uint32_t n = fragment(kSenderPlatformId, kSenderChannelId, &count[vc], message,
                          static_cast<uint32_t>(size), fragments.data());
    for (uint32_t i = 0; i < n; ++i) {
        SMNB_Status_Type sent;
        Send_Message_Non_Blocking(vc, fragments[i].fragment,
                                  static_cast<int>(fragments[i].sizeOfFragment), &sent);
        if (sent != Non_Blocking_Message_Sent_OK &&
            (!answering || ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "ELI_Support: send failure"))) {
            pdTumblerix_Log__Line("ERROR - PD pdTumblerix failed to send message %d\n",
                                  static_cast<int>(sent));
        }
        std::free(fragments[i].fragment);
    }
    Post_Semaphore_Status_Type posted;
    Post_Semaphore(pdTumblerix_Send_ELI_SemaphoreID, &posted);
    if (posted != Post_Semaphore_OK) {
        pdTumblerix_Log__Line("ERROR - giving pdTumblerix_Send_ELI_SemaphoreID\n");
    }
}

// A message that fits the fragment list, on a VC that has a counter.
bool sendable(ECOA__uint32 vc, int size) {
    if (vc >= static_cast<ECOA__uint32>(ELI_SUPPORT_VC_COUNT)) {
        if (ECOA_LOG_LIMIT_ADMIT("pdTumblerix", "ELI_Support: no ELI channel")) {
            pdTumblerix_Log__Line("ERROR - no ELI channel %" PRIu32 ", message not sent\n", vc);
        }
        return false;
    }
    if (size < 0 || size > ELI_SUPPORT_MAX_MESSAGE_SIZE) {
        pdTumblerix_Log__Line("ERROR - ELI message of %d bytes not sent (at most %d)\n", size,
                              ELI_SUPPORT_MAX_MESSAGE_SIZE);
        return false;
    }
    return true;
}

}  // namespace

bool pdTumblerix_ELI_Support__Initialise() {
    Create_Semaphore_Status_Type created;
    Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &pdTumblerix_Send_ELI_SemaphoreID, &created);
    if (created != Create_Semaphore_OK) {
        pdTumblerix_Log__Line("ERROR - creating pdTumblerix_Send_ELI_SemaphoreID\n");
    }
    for (int vc = 0; vc < 15; ++vc) {
        count[vc] = 0;
    }
    return created == Create_Semaphore_OK;
}

void pdTumblerix_ELI_Support__SendPDELIMessage(const unsigned char* Message_Buffer, int Num_Bytes,
                                               ECOA__uint32 pdID) {
    ECOA__uint32 ID =
        Num_Bytes >= static_cast<int>(ELI_HEADER_SIZE)
            ? pdTumblerix_ELI_Message__Get_Uint32(Message_Buffer + ELI_HEADER_ID_OFFSET)
            : 0;
    ECOA__uint32 vc = Get_Send_VC_ID(pdID);
    ELI_Message__PlatformStatus status;
    pdTumblerix_PD_Manager__Get_PD_Status(pdID, &status);
    if (status != ELI_Message__PlatformStatus_UP && ID != ELI_PLATFORM_STATUS_MESSAGE) {
        return;
    }
    if (sendable(vc, Num_Bytes)) {
        sendOnVC(static_cast<int>(vc), Message_Buffer, Num_Bytes);
    }
}

void pdTumblerix_ELI_Support__SendELIMessage(const unsigned char* Message_Buffer, int Num_Bytes) {
    if (Num_Bytes < static_cast<int>(ELI_HEADER_SIZE)) {
        pdTumblerix_Log__Line("ERROR - ELI message of %d bytes has no header, not sent\n",
                              Num_Bytes);
        return;
    }
    ECOA__uint32 uid = pdTumblerix_ELI_Message__Get_Uint32(Message_Buffer + ELI_HEADER_ID_OFFSET);
    // The mapping answers with a VC number (VC_NONE), as Get_Send_VC_ID does.
    const auto vc =
        static_cast<ECOA__uint32>(pdTumblerix_ELI_Support__UIDToVC(static_cast<int>(uid)));
    ELI_Message__PlatformStatus own;
    pdTumblerix_PD_Manager__Get_PD_Status(PD_OWN, &own);
    if (own != ELI_Message__PlatformStatus_UP) {
        return;
    }
    if (sendable(vc, Num_Bytes)) {
        sendOnVC(static_cast<int>(vc), Message_Buffer, Num_Bytes);
    }
}

int pdTumblerix_ELI_Support__UIDToVC(int /*uid*/) {
    pdTumblerix_Log__Line("ELI_Support - couldn't complete UID to VC mapping");
    return static_cast<int>(VC_NONE);
}

void* pdTumblerix_ELI_Support__ReceiveELIMessage(void* vcID) {
    const int vc = *static_cast<const int*>(vcID);
    // The receive buffer, reused for every datagram: a static, not 64 KiB of
    // the thread's stack; the PD controller starts one receive thread only.
    static unsigned char Rx_Message[kReceiveBufferSize];
    for (;;) {
        int length = 0;
        sockaddr_in source{};
        RM_Status_Type received;
        // Receive_Message with the datagram's sender, which reassembly needs.
        Receive_Message_From_POSIX(vc, Rx_Message, kReceiveBufferSize, APOS_NO_LIMIT_TIMEOUT,
                                   &length, &source, &received);
        if (received != Blocking_Message_Received_OK) {
            continue;  // the channel binding has reported it and paused
        }
        unsigned char* assembled_message = nullptr;
        uint32_t assembled_message_size = 0;
        reassemble(senderOf(source), Rx_Message, static_cast<uint32_t>(length), &assembled_message,
                   &assembled_message_size);
        if (assembled_message != nullptr) {
            answering = true;
            pdTumblerix_processELIMessage(assembled_message, assembled_message_size);
            answering = false;
        }
    }
}
