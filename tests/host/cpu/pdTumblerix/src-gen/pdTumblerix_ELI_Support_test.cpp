// The ELI send path: virtual channels, the hold-back of messages to PDs that
// are down, fragment counters. (What comes in: pdTumblerix_ELI_In_test.cpp.)
#include "pdTumblerix_ELI_Support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "pdTumblerix_PD_Manager.h"
#include "pd_runtime_fixture.h"
#include "stdout_capture.h"

namespace {

using namespace std::chrono_literals;
using pdtest::Bytes;
using testing::ElementsAre;
using testing::IsEmpty;

class EliSupport : public pdtest::PdRuntimeTest {
  protected:
    void send(const Bytes& m, ECOA__uint32 pd) {
        pdTumblerix_ELI_Support__SendPDELIMessage(m.data(), static_cast<int>(m.size()), pd);
    }
};

const Bytes kPull = {0x0A, 0xEC, 0x02, 0x02, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
                     0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};

TEST_F(EliSupport, APullGoesOnlyToAPdThatIsUp) {
    pdTumblerix_PD_Manager__Send_Versioned_Data_Request(0);
    EXPECT_FALSE(peer.receive(300ms)) << "PD 0 is down";
    EXPECT_THAT(monitor.lines(), IsEmpty());
    EXPECT_EQ(count[1], 0) << "a message held back takes no counter";

    pdTumblerix_pdAvailabilityList[0].pdStatus = 1;
    pdTumblerix_PD_Manager__Send_Versioned_Data_Request(0);
    auto d = peer.receive(5s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->data, pdtest::concat({0x31, 0x01, 0x00, 0x00}, kPull));
}

TEST_F(EliSupport, AStatusMessageToTheOwnPdHasNoChannelAndReachesNobody) {
    pdTumblerix_PD_Manager__Send_PD_Status(1);
    ASSERT_TRUE(monitor.waitFor("ERROR - failed to Get_Send_VC_ID for PD - 1\n"));
    EXPECT_EQ(count[0], 1) << "sent on VC 0, which leaves nothing on the network";
    EXPECT_EQ(count[1], 0);
    EXPECT_FALSE(peer.receive(300ms));
    EXPECT_THAT(monitor.textsSinceMatch(), IsEmpty());
}

TEST_F(EliSupport, MessagesBackToBackCarryConsecutiveCounters) {
    for (int i = 0; i < 3; ++i) {
        pdTumblerix_PD_Manager__Send_PD_Status(0);
    }
    auto got = peer.drain(300ms);
    ASSERT_EQ(got.size(), 3u);
    for (uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].data[2], i);
        EXPECT_EQ(got[i].data[3], 0);
        EXPECT_EQ(got[i].data[4 + 2], 2) << "version";
        EXPECT_EQ(Bytes(got[i].data.begin() + 20, got[i].data.begin() + 24), Bytes(4, 0))
            << "sequence number";
    }
    EXPECT_EQ(count[1], 3);
}

// The lock's own messages are not answers to anything a sender can repeat:
// every failure to send one is logged, however many (only the failures of
// answers, on the ELI receive thread, are rate-limited).
TEST_F(EliSupport, EveryFailedSendOfTheLocksOwnStatusIsLogged) {
    const int socket = txSock;
    support::StdoutCapture console;
    txSock = -1;  // every send fails, to the peer and to monitoring
    constexpr size_t kSends = 25;
    for (size_t i = 0; i < kSends; ++i) {
        pdTumblerix_PD_Manager__Send_PD_Status(0);
    }
    txSock = socket;
    EXPECT_EQ(console.count(":ERROR - PD pdTumblerix failed to send message 4\n"), kSends);
    EXPECT_EQ(console.count("similar lines suppressed"), 0u);
}

TEST_F(EliSupport, ALongMessageGoesInConsecutiveDatagramsAndATooLongOneNotAtAll) {
    Bytes big = pdtest::eliMessage(1, 1, Bytes(70000, 0x5A));  // to a PD that is down: ID 1
    send(big, 0);
    auto got = peer.drain(300ms);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data[0], 0x01);  // BEGIN from platform 1
    EXPECT_EQ(got[1].data[0], 0x21);  // END
    EXPECT_EQ(got[0].data.size(), 65507u);
    EXPECT_EQ(got[1].data.size(), 4 + big.size() - 65503);
    EXPECT_EQ(got[1].data[2], got[0].data[2] + 1);

    Bytes tooLong = pdtest::eliMessage(1, 1, Bytes(ELI_SUPPORT_MAX_MESSAGE_SIZE - 20 + 1, 0));
    send(tooLong, 0);
    ASSERT_TRUE(monitor.waitFor("ELI message of 327516 bytes not sent"));
    EXPECT_FALSE(peer.receive(300ms));
    EXPECT_EQ(count[1], 2);
}

TEST_F(EliSupport, ServiceOperationMessagesHaveNoChannel) {
    Bytes m = pdtest::eliMessage(1, 77, {}, 1);
    pdTumblerix_ELI_Support__SendELIMessage(m.data(), static_cast<int>(m.size()));
    ASSERT_TRUE(monitor.waitFor("ELI_Support - couldn't complete UID to VC mapping"));
    EXPECT_EQ(count[0], 0) << "the own PD is down: returned before sending";

    pdTumblerix_pdAvailabilityList[1].pdStatus = 1;
    pdTumblerix_ELI_Support__SendELIMessage(m.data(), static_cast<int>(m.size()));
    ASSERT_TRUE(monitor.waitFor("ELI_Support - couldn't complete UID to VC mapping"));
    EXPECT_EQ(count[0], 1);
    EXPECT_FALSE(peer.receive(300ms));
}

// Two threads sending a message of two datagrams at the same moment, round
// after round: on the wire the datagrams of one message follow one another,
// whoever sends. Each message's payload is its sender's byte. A round waits
// for its four datagrams before the next starts, so that the receive buffer
// never overflows and every datagram sent is seen.
TEST_F(EliSupport, TwoThreadsMessagesNeverInterleaveOnTheWire) {
    constexpr int kRounds = 100;
    std::atomic<int> round{0};
    std::vector<std::thread> senders;
    for (uint8_t owner : {0xA1, 0xB2}) {
        senders.emplace_back([this, owner, &round] {
            const Bytes m = pdtest::eliMessage(1, 1, Bytes(65503 + 1 - 20, owner));
            for (int r = 1; r <= kRounds; ++r) {
                while (round.load() < r) {
                    std::this_thread::yield();
                }
                send(m, 0);
            }
        });
    }
    auto part = [](const support::Datagram& d) { return d.data[0] & 0x30; };
    auto counter = [](const support::Datagram& d) { return d.data[2] | d.data[3] << 8; };
    int whole = 0;
    std::vector<std::string> interleaved;
    for (int r = 1; r <= kRounds; ++r) {
        round.store(r);
        std::vector<support::Datagram> got;
        while (got.size() < 4) {
            auto d = peer.receive(2000ms);
            if (!d) {
                break;
            }
            got.push_back(*d);
        }
        if (got.size() < 4) {
            continue;  // a datagram lost: nothing to say about this round
        }
        ++whole;
        for (size_t i = 0; i < 4; i += 2) {
            const support::Datagram& first = got[i];
            const support::Datagram& last = got[i + 1];
            if (part(first) != 0x00 || part(last) != 0x20 ||
                first.data.back() != last.data.back() || counter(last) != counter(first) + 1) {
                interleaved.push_back("round " + std::to_string(r));
            }
        }
    }
    for (std::thread& t : senders) {
        t.join();
    }
    EXPECT_THAT(interleaved, IsEmpty());
    EXPECT_GE(whole, kRounds / 2) << "rounds with every datagram received";
}

}  // namespace
