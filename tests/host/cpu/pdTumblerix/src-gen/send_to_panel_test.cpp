// The display path of the main unit: one 4-byte datagram per text from the
// display socket to port 9001 of "localhost".
#include <gtest/gtest.h>

#include "datagramSocket.h"
#include "main.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

using namespace std::chrono_literals;

namespace {

TEST(SendToPanel, SendsTheFirstFourCharactersFromTheDisplaySocket) {
    support::UdpEndpoint panel(support::kDisplayPort);
    ASSERT_TRUE(panel.ok());
    dispSock = datagramSocketCreate(0, nullptr);
    ASSERT_NE(dispSock, nullptr);

    EXPECT_EQ(sendToPanel("12345"), 4);
    auto shown = panel.receive(5s);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->text(), "1234");
    EXPECT_EQ(shown->senderPort, dispSock->port);
    EXPECT_EQ(sendToPanel("WAIT"), 4);
    EXPECT_EQ(panel.receive(5s)->text(), "WAIT");
}

TEST(SendToPanel, WithoutADisplaySocketNothingIsSent) {
    support::UdpEndpoint panel(support::kDisplayPort);
    ASSERT_TRUE(panel.ok());
    dispSock = nullptr;
    EXPECT_EQ(sendToPanel("----"), -1);
    EXPECT_FALSE(panel.receive(100ms));
}

}  // namespace
