// Address objects, look-ups and their texts.
#include "inetAddress.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// The addresses under test hold their value in network order, so the host-order INADDR_LOOPBACK
// (0x7F000001) goes through htonl. In memory its bytes are then 127, 0, 0, 1 on hosts of either
// byte order.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Digits and dots that are no address: the resolver rejects such a text
// itself, without asking a name server.
const char* const kUnresolvable = "999.0.0.1";

TEST(InetAddress, LookUpsOfLoopbackGiveItsOctetsInNetworkOrder) {
    struct Case {
        const char* what;
        InetAddress (*lookUp)();
    };
    // The lambdas capture nothing, which is what lets them convert to the plain function pointer
    // in Case.
    for (Case c : {Case{"by name", [] { return inetAddressGetByName("127.0.0.1"); }},
                   Case{"by string", [] { return inetAddressGetByString("127.0.0.1"); }},
                   Case{"host name", [] { return inetAddressGetByName("localhost"); }},
                   Case{"local host", [] { return inetAddressGetLocalHost(); }}}) {
        InetAddress a = c.lookUp();
        ASSERT_NE(a, nullptr) << c.what;
        // Reading the value as bytes in memory keeps this check independent of the host's byte
        // order: 127 has to come first and 1 last.
        const auto* octets = reinterpret_cast<const uint8_t*>(&a->value);
        EXPECT_EQ(octets[0], 127) << c.what;
        EXPECT_EQ(octets[3], 1) << c.what;
        EXPECT_EQ(a->value, kLoopback) << c.what;
        inetAddressDestroy(a);
    }
}

TEST(InetAddress, NameThatDoesNotResolveGivesNull) {
    EXPECT_EQ(inetAddressGetByName(kUnresolvable), nullptr);
    EXPECT_EQ(inetAddressGetByString(kUnresolvable), nullptr);
    EXPECT_EQ(inetAddressGetListByName(kUnresolvable), nullptr);
}

TEST(InetAddress, ListOfOneAddressEndsWithNull) {
    InetAddress* list = inetAddressGetListByName("127.0.0.1");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list[0], nullptr);
    EXPECT_EQ(list[0]->value, kLoopback);
    EXPECT_EQ(list[1], nullptr);
    // The entry and the array are released separately, the entry by inetAddressDestroy and the
    // array by free.
    inetAddressDestroy(list[0]);
    std::free(list);
}

TEST(InetAddress, ToStringWritesDottedTextAndReturnsItsLength) {
    struct Case {
        const char* text;
        int32_t length;
    };
    for (Case c : {Case{"127.0.0.1", 9}, Case{"255.255.255.255", 15}, Case{"0.0.0.0", 7}}) {
        InetAddressStruct a{};
        ASSERT_EQ(inet_pton(AF_INET, c.text, &a.value), 1);
        char text[16];
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(inetAddressToString(&a, text), c.length);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(InetAddress, ToBufferWritesNoMoreThanItsLength) {
    InetAddressStruct a{kLoopback};
    char text[16];
    std::memset(text, 'x', sizeof text);
    inetAddressToBuffer(&a, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1");

    // Too small for the text: an empty text, nothing past the length.
    std::memset(text, 'x', sizeof text);
    inetAddressToBuffer(&a, text, 9);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[9], 'x');

    std::memset(text, 'x', sizeof text);
    // With a length of zero or less there is no room even for a terminator, so the buffer must
    // stay untouched.
    inetAddressToBuffer(&a, text, 0);
    inetAddressToBuffer(&a, text, -1);
    EXPECT_EQ(text[0], 'x');
}

TEST(InetAddress, DestroyAcceptsNull) {
    inetAddressDestroy(nullptr);
    InetAddress a = inetAddressCreate();
    ASSERT_NE(a, nullptr);
    inetAddressDestroy(a);
}

}  // namespace
