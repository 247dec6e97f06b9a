// Datagram sockets and packets on loopback, against a plain test endpoint.
#include "datagramSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "udp_endpoint.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sockets and packets are driven over loopback against a plain UDP endpoint. The Socket and Packet
// wrappers destroy their object at the end of the scope, also when an assertion leaves the test
// early. A packet only points at the test's array: into() sets the address and the size, which
// limits a receive and gives the length of a send. A receive returns the byte count, 0 when the
// time-out runs out, or -1 on failure. Addresses are held in network byte order, hence the
// conversion here.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A socket on a system-chosen port of every interface, released at the end.
struct Socket {
    DatagramSocket s = datagramSocketCreate(0, nullptr);
    ~Socket() { datagramSocketDestroy(s); }
};

// Destroying the packet must leave the buffer alone, since the tests hand it arrays on the stack.
struct Packet {
    DatagramPacket p = datagramPacketCreate();
    ~Packet() { datagramPacketDestroy(p); }
    void into(uint8_t* buffer, int32_t size) {
        p->buffer = buffer;
        p->bufferSizeBytes = size;
    }
};

TEST(DatagramSocket, PortZeroBindsAChosenPortOnEveryInterface) {
    Socket sock;
    ASSERT_NE(sock.s, nullptr);
    // Port 0 was only a request; after the bind the field holds the number the system picked.
    EXPECT_NE(sock.s->port, 0);
    // Address value 0 is the wildcard, which accepts datagrams on every interface.
    EXPECT_EQ(sock.s->address->value, 0u);
    EXPECT_EQ(sock.s->blocking, 1);

    // The reported port is the one datagrams reach.
    support::UdpEndpoint peer;
    ASSERT_TRUE(peer.sendTo(sock.s->port, "hi"));
    uint8_t buf[8] = {};
    Packet pkt;
    pkt.into(buf, sizeof buf);
    // The datagram was sent before this call and waits in the socket's queue, so the blocking
    // receive returns.
    EXPECT_EQ(datagramSocketReceive(sock.s, pkt.p), 2);
}

TEST(DatagramSocket, KeepsTheCallersAddressObjectAndLeavesItToTheCaller) {
    InetAddress loopback = inetAddressCreate();
    ASSERT_NE(loopback, nullptr);
    loopback->value = kLoopback;
    DatagramSocket sock = datagramSocketCreate(0, loopback);
    ASSERT_NE(sock, nullptr);
    EXPECT_EQ(sock->address, loopback);
    // This flag tells destroy to leave the address object alone.
    EXPECT_EQ(sock->ownsAddress, 0);
    datagramSocketDestroy(sock);
    // Still the caller's: readable, and released once, here (the sanitizer
    // build reports a double release or a leak of the socket's own object).
    EXPECT_EQ(loopback->value, kLoopback);
    inetAddressDestroy(loopback);
    datagramSocketDestroy(nullptr);
}

TEST(DatagramSocket, PortAlreadyHeldGivesNullAndLeavesNoDescriptorOpen) {
    Socket first;
    ASSERT_NE(first.s, nullptr);
    // Counted while the first socket is open, so any rise after the failed call is a descriptor
    // that call left behind.
    int before = support::openDescriptorCount();
    errno = 0;
    EXPECT_EQ(datagramSocketCreate(first.s->port, nullptr), nullptr);
    // The reason must survive the clean-up: closing the unused descriptor may not replace the
    // error from the bind.
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(support::openDescriptorCount(), before);
}

TEST(DatagramSocket, SetTimeoutTruncatesMicroseconds) {
    struct Case {
        double seconds;
        long sec;
        long usec;
    };
    // The fraction is cut, not rounded: 0.2999999 s is 299999.9 microseconds and gives 299999, and
    // the 0.4 microseconds of 1.0000004 vanish.
    for (Case c : {Case{2.5, 2, 500000}, Case{1.0000004, 1, 0}, Case{0.0, 0, 0},
                   Case{0.2999999, 0, 299999}}) {
        Socket sock;
        datagramSocketSetTimeout(sock.s, c.seconds);
        EXPECT_EQ(sock.s->timeout.tv_sec, c.sec) << c.seconds;
        EXPECT_EQ(sock.s->timeout.tv_usec, c.usec) << c.seconds;
        // Holds for 0.0 as well: a zero time-out means return at once, not wait for ever.
        EXPECT_EQ(sock.s->blocking, 0);
    }
}

TEST(DatagramSocket, BlockingReceiveWaitsForADatagramAndTimeoutsRunOut) {
    Socket sock;
    support::UdpEndpoint peer;
    uint8_t buf[4];
    Packet pkt;
    pkt.into(buf, sizeof buf);

    // The receive runs on another thread so that this one can see it still waiting after 300 ms
    // and then send. buf and pkt belong to that thread until get() returns.
    auto pending =
        std::async(std::launch::async, [&] { return datagramSocketReceive(sock.s, pkt.p); });
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    ASSERT_TRUE(peer.sendTo(sock.s->port, "x"));
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pending.get(), 1);

    datagramSocketSetTimeout(sock.s, 0.0);
    auto start = Clock::now();
    EXPECT_EQ(datagramSocketReceive(sock.s, pkt.p), 0);
    EXPECT_LT(Clock::now() - start, 2s);

    // The same time-out serves every receive, not what is left of it.
    datagramSocketSetTimeout(sock.s, 0.2);
    // On Linux select() overwrites its time argument with the time left. A receive that passed the
    // stored value itself would return at once on the second round.
    for (int i = 0; i < 2; ++i) {
        start = Clock::now();
        EXPECT_EQ(datagramSocketReceive(sock.s, pkt.p), 0);
        // The bound sits below the 200 ms time-out to allow for timer tolerance.
        EXPECT_GE(Clock::now() - start, 150ms);
    }
}

TEST(DatagramSocket, LongDatagramIsCutToTheBufferAndTheRestIsLost) {
    Socket sock;
    support::UdpEndpoint peer;
    ASSERT_TRUE(peer.sendTo(sock.s->port, "0123456789"));
    uint8_t buf[8] = {};
    Packet pkt;
    // Only half of the array is offered. The other four bytes are zero, so they end the string
    // below and would show a write past the stated size.
    pkt.into(buf, 4);
    EXPECT_EQ(datagramSocketReceive(sock.s, pkt.p), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), "0123");

    // The next receive finds nothing of the first datagram...
    datagramSocketSetTimeout(sock.s, 0.2);
    // The time-out set just above is needed here, because a blocking receive on an empty socket
    // would never return.
    EXPECT_EQ(datagramSocketReceive(sock.s, pkt.p), 0);
    // ...and takes the next one whole.
    ASSERT_TRUE(peer.sendTo(sock.s->port, "ab"));
    // Without clearing, the old bytes would follow the new ones and the string would read "ab23".
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(datagramSocketReceive(sock.s, pkt.p), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), "ab");

    // An empty datagram is a receive of 0 bytes.
    ASSERT_TRUE(peer.sendTo(sock.s->port, ""));
    // The same value as a time-out, so the return value alone does not tell the two apart.
    EXPECT_EQ(datagramSocketReceive(sock.s, pkt.p), 0);
}

TEST(DatagramSocket, ReceivedPacketNamesTheSenderAndCanBeSentStraightBack) {
    Socket sock;
    support::UdpEndpoint peer;
    ASSERT_TRUE(peer.sendTo(sock.s->port, "ping"));
    uint8_t buf[16];
    Packet pkt;
    pkt.into(buf, sizeof buf);
    int32_t n = datagramSocketReceive(sock.s, pkt.p);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(pkt.p->port, peer.port());
    EXPECT_EQ(pkt.p->address->value, kLoopback);

    // A send transmits bufferSizeBytes bytes, so the capacity of 16 is narrowed to the 4 received.
    // Port and address already name the peer.
    pkt.p->bufferSizeBytes = n;
    EXPECT_EQ(datagramSocketSend(sock.s, pkt.p), 4);
    auto reply = peer.receive(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text(), "ping");
    EXPECT_EQ(reply->senderPort, sock.s->port);
}

TEST(DatagramSocket, NegativeSizesFailWithoutTouchingTheBuffer) {
    Socket sock;
    support::UdpEndpoint peer;
    uint8_t buf[4] = {'k', 'e', 'e', 'p'};
    Packet pkt;
    pkt.into(buf, -1);
    // Port and address are valid, which leaves the negative size as the only reason for the send
    // to fail.
    pkt.p->port = peer.port();
    pkt.p->address->value = kLoopback;
    EXPECT_EQ(datagramSocketSend(sock.s, pkt.p), -1);
    EXPECT_FALSE(peer.receive(200ms));

    // A datagram is already waiting, so the receive gets past its wait and the size alone decides.
    // Converted to an unsigned length, -1 would be the largest possible one.
    ASSERT_TRUE(peer.sendTo(sock.s->port, "0123456789"));
    EXPECT_EQ(datagramSocketReceive(sock.s, pkt.p), -1);
    EXPECT_EQ(std::memcmp(buf, "keep", 4), 0);
}

TEST(DatagramSocket, DescriptorBeyondTheReadSetFailsInsteadOfOverrunningIt) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // An fd_set has room for descriptors below FD_SETSIZE only; setting a higher one writes
    // outside the set.
    const int high = FD_SETSIZE + 8;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= static_cast<rlim_t>(high)) {
        GTEST_SKIP() << "descriptor limit too low to place a socket past the read set";
    }
    // The limit is one more than the highest descriptor number allowed, so using number high needs
    // high + 1. The raised limit stays for the rest of the process.
    limit.rlim_cur = high + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    Socket sock;
    // dup2 makes high a second descriptor for the same socket. Closing the first and storing high
    // leaves one descriptor, which the destructor then closes.
    ASSERT_EQ(dup2(sock.s->descriptor, high), high);
    close(sock.s->descriptor);
    sock.s->descriptor = high;
    uint8_t buf[4];
    Packet pkt;
    pkt.into(buf, sizeof buf);
    EXPECT_EQ(datagramSocketReceive(sock.s, pkt.p), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(DatagramPacket, HasItsOwnAddressAndDestroyAcceptsNull) {
    Packet a, b;
    ASSERT_NE(a.p, nullptr);
    ASSERT_NE(a.p->address, nullptr);
    // A receive writes the sender into the packet's address, so a shared one would let one packet
    // change another's.
    EXPECT_NE(a.p->address, b.p->address);
    datagramPacketDestroy(nullptr);
}

}  // namespace
