// APOS channels on UDP: channel 1 to 60001, channel 255 to 60421, channel 2
// received on 127.0.0.1:60000.
#include "posix_apos_binding.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "ecoaLogLimit.h"
#include "posix_apos_rx_pacing.h"
#include "stdout_capture.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

namespace {
// The reader's rests, counted on the threads that ask for it.
thread_local int* sleepsCounted = nullptr;
}  // namespace

// The pacing rests with nanosleep: this program's own, which counts them.
extern "C" int nanosleep(const timespec* request, timespec* remaining) {
    if (sleepsCounted != nullptr) {
        ++*sleepsCounted;
    }
    const int failed = clock_nanosleep(CLOCK_MONOTONIC, 0, request, remaining);
    if (failed != 0) {
        errno = failed;
        return -1;
    }
    return 0;
}

namespace {

using namespace std::chrono_literals;

class Channels : public ::testing::Test {
  protected:
    void SetUp() override {
        support::StdoutCapture out;
        posix_apos_binding__Initialise();
        EXPECT_EQ(out.stop(), "") << "start-up prints nothing, no \"inet_aton failed\"";
    }
};

SMNB_Status_Type sendOn(int vc, const std::string& text) {
    SMNB_Status_Type status = Send_Non_Blocking_Comms_Failure;
    Send_Message_Non_Blocking(vc, text.data(), static_cast<int>(text.size()), &status);
    return status;
}

TEST_F(Channels, SendsReachTheirPortsFromOneEphemeralPort) {
    support::UdpEndpoint pfManager(support::kPeerPort), monitoring(support::kMonitoringPort);
    ASSERT_TRUE(pfManager.ok() && monitoring.ok());
    EXPECT_EQ(sendOn(1, "to the PF manager"), Non_Blocking_Message_Sent_OK);
    EXPECT_EQ(sendOn(255, "to monitoring"), Non_Blocking_Message_Sent_OK);
    auto a = pfManager.receive(2s);
    auto b = monitoring.receive(2s);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->text(), "to the PF manager");
    EXPECT_EQ(b->text(), "to monitoring");
    EXPECT_EQ(a->senderPort, b->senderPort);
    EXPECT_NE(a->senderPort, support::kPdPort);
    EXPECT_EQ(a->senderAddress, htonl(INADDR_LOOPBACK));
}

TEST_F(Channels, OtherChannelsSendNothingAndReportOk) {
    support::UdpEndpoint pfManager(support::kPeerPort), monitoring(support::kMonitoringPort);
    for (int vc : {0, 2, 3, 254, 256, -1}) {
        EXPECT_EQ(sendOn(vc, "nothing"), Non_Blocking_Message_Sent_OK) << vc;
    }
    EXPECT_FALSE(pfManager.receive(200ms));
    EXPECT_FALSE(monitoring.receive(50ms));
}

TEST_F(Channels, ChannelTwoReceivesOnLoopbackWhateverTheTimeout) {
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(rxSock_PF_Manager, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(bound.sin_port), support::kPdPort);

    support::UdpEndpoint peer;
    ASSERT_TRUE(peer.sendTo(support::kPdPort, std::string("hello")));
    char buffer[65507];
    int length = -1;
    RM_Status_Type status = Receive_Blocking_Comms_Failure;
    Receive_Message(2, buffer, sizeof buffer, Time_Type{0, 0}, &length, &status);
    EXPECT_EQ(status, Blocking_Message_Received_OK);
    ASSERT_EQ(length, 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
}

// The receive that names the sender gives each datagram its own socket's
// address and port, the address as the bytes of 127.0.0.1 in network order.
TEST_F(Channels, ReceiveFromGivesEachDatagramsSender) {
    support::UdpEndpoint first, second;
    ASSERT_TRUE(first.ok() && second.ok());
    ASSERT_TRUE(first.sendTo(support::kPdPort, std::string("one")));
    ASSERT_TRUE(second.sendTo(support::kPdPort, std::string("two")));
    for (const support::UdpEndpoint* from : {&first, &second}) {
        char buffer[16];
        int length = 0;
        sockaddr_in source{};
        RM_Status_Type status = Receive_Blocking_Comms_Failure;
        Receive_Message_From_POSIX(2, buffer, sizeof buffer, APOS_NO_LIMIT_TIMEOUT, &length,
                                   &source, &status);
        ASSERT_EQ(status, Blocking_Message_Received_OK);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), from == &first ? "one" : "two");
        EXPECT_EQ(ntohs(source.sin_port), from->port());
        const unsigned char loopback[4] = {127, 0, 0, 1};
        EXPECT_EQ(std::memcmp(&source.sin_addr, loopback, sizeof loopback), 0);
    }
}

// An empty datagram is dropped with its line, and the next one is received
// at once; only a receive that fails pauses, for a second.
TEST_F(Channels, EmptyDatagramIsDroppedAtOnceAndOnlyAFailurePauses) {
    support::UdpEndpoint peer;
    ASSERT_TRUE(peer.sendTo(support::kPdPort, support::Bytes{}));
    ASSERT_TRUE(peer.sendTo(support::kPdPort, std::string("next")));
    char buffer[16];
    int length = 1234;
    RM_Status_Type status = Blocking_Message_Received_OK;
    support::StdoutCapture out;
    auto start = std::chrono::steady_clock::now();
    Receive_Message(2, buffer, sizeof buffer, APOS_NO_LIMIT_TIMEOUT, &length, &status);
    EXPECT_EQ(status, Received_Blocking_Timeout);
    EXPECT_EQ(length, 1234);
    Receive_Message(2, buffer, sizeof buffer, APOS_NO_LIMIT_TIMEOUT, &length, &status);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.stop(), "failed to receive message - errno = 0\n");
    EXPECT_EQ(status, Blocking_Message_Received_OK);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "next");
    EXPECT_LT(took, 500ms);

    const int bound = rxSock_PF_Manager;
    rxSock_PF_Manager = -1;  // every receive fails
    support::StdoutCapture failed;
    start = std::chrono::steady_clock::now();
    Receive_Message(2, buffer, sizeof buffer, APOS_NO_LIMIT_TIMEOUT, &length, &status);
    took = std::chrono::steady_clock::now() - start;
    rxSock_PF_Manager = bound;
    EXPECT_EQ(failed.stop(), "failed to receive message - errno = " + std::to_string(EBADF) + "\n");
    EXPECT_EQ(status, Received_Blocking_Timeout);
    EXPECT_GE(took, 950ms);
}

// Empty datagrams cost no pause, so their line is rate-limited: a flood of
// them gives the burst of lines, exactly, and then none.
TEST_F(Channels, AFloodOfEmptyDatagramsGivesOnlyABurstOfLines) {
    support::UdpEndpoint peer;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(peer.sendTo(support::kPdPort, support::Bytes{}));
    }
    ASSERT_TRUE(peer.sendTo(support::kPdPort, std::string("next")));
    char buffer[16];
    int length = 0;
    RM_Status_Type status = Received_Blocking_Timeout;
    int empty = 0;
    support::StdoutCapture out;
    for (int i = 0; i < 200 && status != Blocking_Message_Received_OK; ++i) {
        Receive_Message(2, buffer, sizeof buffer, APOS_NO_LIMIT_TIMEOUT, &length, &status);
        empty += status == Received_Blocking_Timeout ? 1 : 0;
    }
    std::string expected;
    for (uint32_t i = 0; i < ECOA_LOG_LIMIT_BURST; ++i) {
        expected += "failed to receive message - errno = 0\n";
    }
    EXPECT_EQ(out.stop(), expected);
    EXPECT_EQ(empty, 100);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "next");
}

// Lower work of the lock that waits, as the panel key listener's check would
// say; this test program registers it once.
std::atomic<bool> lowerWorkWaits{false};
bool lowerWorkCheck() {
    return lowerWorkWaits.load();
}

// A reader that always finds a datagram waiting still gives the processor
// away: for lower work of the lock that waits, at every look (most of the
// time when that work never says it is done), and otherwise, for the
// processes outside the lock, in rests that leave them an eighth of it at
// least. Each datagram costs the reader 5 us here, as a dispatch and its
// answer would, and a sender thread keeps its queue full.
TEST_F(Channels, AReaderThatNeverWaitsStillGivesTheProcessorAway) {
    posix_apos_rx_pacing__Give_Way_To(lowerWorkCheck);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        support::UdpEndpoint peer;
        while (!stop) {
            if (support::udpReceiveQueue(support::kPdPort).value_or(0) < 100000) {
                for (int i = 0; i < 64; ++i) {
                    peer.sendTo(support::kPdPort, std::string("x"));
                }
            } else {
                std::this_thread::yield();
            }
        }
    });
    auto cpuNs = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
    };
    // The share of the processor the reader took over 100 ms, and its rests.
    auto share = [&](int* rests) {
        int counted = 0;
        sleepsCounted = &counted;
        char buffer[16];
        int length = 0;
        RM_Status_Type status;
        const double cpu0 = cpuNs();
        const auto wall0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - wall0 < 100ms) {
            Receive_Message(2, buffer, sizeof buffer, APOS_NO_LIMIT_TIMEOUT, &length, &status);
            const double until = cpuNs() + 5000;
            while (cpuNs() < until) {
            }
        }
        const double wall =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall0)
                .count();
        sleepsCounted = nullptr;
        *rests = counted;
        return (cpuNs() - cpu0) / wall;
    };
    while (support::udpReceiveQueue(support::kPdPort).value_or(0) < 50000) {
        std::this_thread::yield();
    }
    int rests = 0;
    lowerWorkWaits = true;
    const double givingWay = share(&rests);
    lowerWorkWaits = false;
    const double alone = share(&rests);
    stop = true;
    sender.join();
    char left[16];
    while (recv(rxSock_PF_Manager, left, sizeof left, MSG_DONTWAIT) >= 0) {
    }
    EXPECT_LT(givingWay, 0.8) << "lower work waiting at every look";
    EXPECT_LE(alone, 0.9) << "nothing of the lock waiting";
    EXPECT_GT(rests, 0) << "nothing of the lock waiting";
}

// A reader that finds its queue empty blocks, and so has given the processor
// away already: it never rests, however quickly the next datagram follows.
// The sender here sends each datagram as soon as the reader is blocked, a
// few microseconds later, as a sender on the same processor would.
TEST_F(Channels, AReaderWhoseQueueEmptiesNeverRests) {
    constexpr int kDatagrams = 500;
    std::atomic<int> tid{0}, taken{0};
    int rests = -1;
    std::thread reader([&] {
        int counted = 0;
        sleepsCounted = &counted;
        tid = static_cast<int>(gettid());
        char buffer[16];
        int length = 0;
        RM_Status_Type status;
        for (int i = 0; i < kDatagrams; ++i) {
            Receive_Message(2, buffer, sizeof buffer, APOS_NO_LIMIT_TIMEOUT, &length, &status);
            taken = i + 1;
        }
        sleepsCounted = nullptr;
        rests = counted;
    });
    auto blocked = [&] {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t name = line.rfind(')');
        return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S';
    };
    support::UdpEndpoint peer;
    while (tid == 0) {
        std::this_thread::yield();
    }
    for (int i = 0; i < kDatagrams; ++i) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while ((taken < i || !blocked()) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();  // the reader may share this processor
        }
        ASSERT_TRUE(peer.sendTo(support::kPdPort, std::string("x")));
    }
    reader.join();
    EXPECT_EQ(rests, 0);
}

TEST_F(Channels, ReceiveOnAnotherChannelIsRefusedAtOnce) {
    char buffer[16];
    int length = 1234;
    RM_Status_Type status = Blocking_Message_Received_OK;
    Receive_Message(1, buffer, sizeof buffer, APOS_NO_LIMIT_TIMEOUT, &length, &status);
    EXPECT_EQ(status, Invalid_Receive_Blocking_VC);
    EXPECT_EQ(length, 1234);
}

TEST(ChannelAddress, NamesAndDottedTextsConvertAndBadOnesStayZero) {
    sockaddr_in a{};
    setup_tx_addr(&a, "localhost", support::kPeerPort);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(a.sin_port), support::kPeerPort);
    setup_tx_addr(&a, "10.1.2.3", 70000);  // the low 16 bits of the port
    EXPECT_EQ(a.sin_addr.s_addr, htonl(0x0A010203));
    EXPECT_EQ(ntohs(a.sin_port), 70000 & 0xFFFF);

    support::StdoutCapture out;
    setup_tx_addr(&a, "no host.invalid", 1);
    EXPECT_EQ(out.stop(), "inet_aton failed\n");
    EXPECT_EQ(a.sin_addr.s_addr, 0u);
}

TEST(ChannelBind, PortTakenPrintsBindFailedAndEndsWithStatusOne) {
    support::UdpEndpoint holder(support::kPdPort);
    ASSERT_TRUE(holder.ok());
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    std::fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        int sock;
        create_rx_socket(&sock, support::kPdPort);
        _exit(99);  // not reached when the bind fails
    }
    close(pipeFds[1]);
    std::string printed;
    char buf[256];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) {
        printed.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(printed, "Bind failed\n");
}

}  // namespace
