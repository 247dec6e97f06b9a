// The recorder, count-only: it counts datagrams and bytes, keeps none but
// the last, and notes the marks it was given.
#include "datagram_recorder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;

TEST(DatagramRecorder, CountOnlyCountsKeepsOnlyTheLastAndNotesItsMarks) {
    support::RecorderOptions options;
    options.countOnly = true;
    options.marks = {"RUNNING", "never sent"};
    support::DatagramRecorder recorder(0, options);
    support::UdpEndpoint sender;
    ASSERT_TRUE(recorder.ok() && sender.ok());
    uint64_t bytes = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string text = i == 500 ? "x:RUNNING" : "datagram " + std::to_string(i);
        ASSERT_TRUE(sender.sendTo(recorder.port(), text));
        bytes += text.size();
        if (i % 100 == 99) {  // no more in flight than a socket holds
            ASSERT_TRUE(recorder.waitForCount(static_cast<size_t>(i) + 1, 10s)) << recorder.size();
        }
    }
    ASSERT_TRUE(sender.sendTo(recorder.port(), support::Bytes{}));  // an empty one counts too
    ASSERT_TRUE(recorder.waitForCount(1001, 10s)) << recorder.size();
    EXPECT_EQ(recorder.size(), 1001u);
    EXPECT_EQ(recorder.bytes(), bytes);
    EXPECT_TRUE(recorder.datagrams().empty());
    EXPECT_EQ(recorder.lastText(), "");
    EXPECT_TRUE(recorder.waitForMark("RUNNING", 0ms));
    EXPECT_FALSE(recorder.waitForMark("never sent", 50ms));
    EXPECT_FALSE(recorder.waitForMark("datagram 1", 50ms));  // not a mark
    EXPECT_FALSE(recorder.waitFor("datagram", 50ms));        // nothing kept to look in

    ASSERT_TRUE(sender.sendTo(recorder.port(), std::string("----")));
    ASSERT_TRUE(recorder.waitForCount(1002, 10s));
    EXPECT_EQ(recorder.lastText(), "----");
    EXPECT_LE(recorder.lastArrival(), std::chrono::steady_clock::now());
}

}  // namespace
