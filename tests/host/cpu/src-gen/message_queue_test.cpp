// Bounded FIFO queues between threads.
#include "message_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "stdout_capture.h"

namespace {

// Queues live until the process ends, as the system's own do from its globals.
Message_Queue_ID_Type liveQueues[16];
// Counts every queue made and is never reset. The slot is this count modulo 16, so a 17th queue
// overwrites the first handle in the table; the queue behind it is not deleted.
int liveCount = 0;

// The status starts as failed, so a creation that reports nothing is noticed. The checks are not
// fatal, and the handle is returned even when they fail.
Message_Queue_ID_Type newQueue(int length, int messageLength) {
    Message_Queue_ID_Type q = nullptr;
    Create_Message_Queue_Status_Type status = Create_Message_Queue_Failed;
    Create_Message_Queue(length, messageLength, &q, &status);
    EXPECT_EQ(status, Create_Message_Queue_OK);
    EXPECT_NE(q, nullptr);
    liveQueues[liveCount++ % 16] = q;
    return q;
}

// Hands the status back instead of checking it, because several tests expect a refusal.
Send_Message_Queue_Status_Type send(Message_Queue_ID_Type q, int32_t value) {
    Send_Message_Queue_Status_Type status;
    Send_Message_Queue(q, &value, sizeof value, &status);
    return status;
}

// Blocks while the queue is empty, so call it only when a message is waiting or another thread
// will send one. The -1 remains if nothing was copied.
int32_t receive(Message_Queue_ID_Type q) {
    int32_t value = -1;
    Receive_Message_Queue_Status_Type status = Receive_Message_Queue_Failed;
    Receive_Message_Queue(q, &value, sizeof value, &status);
    EXPECT_EQ(status, Receive_Message_Queue_OK);
    return value;
}

TEST(MessageQueue, FullQueueRefusesSilentlyAndTakesOneAfterAReceive) {
    Message_Queue_ID_Type q = newQueue(100, 4);
    EXPECT_EQ(Get_Queue_Size(q), 0);
    for (int32_t i = 0; i < 100; ++i) {
        ASSERT_EQ(send(q, i), Send_Message_Queue_OK);
    }
    support::StdoutCapture out;
    // No other thread is running, so a send that waited for room would hang here; a full queue has
    // to refuse at once.
    EXPECT_EQ(send(q, 100), Send_Message_Queue_Failed);
    EXPECT_EQ(out.stop(), "");
    EXPECT_EQ(Get_Queue_Size(q), 100);
    EXPECT_EQ(receive(q), 0);
    EXPECT_EQ(send(q, 101), Send_Message_Queue_OK);
    for (int32_t i = 1; i < 100; ++i) {
        ASSERT_EQ(receive(q), i);
    }
    EXPECT_EQ(receive(q), 101);  // the refused 100 left no trace
    EXPECT_EQ(Get_Queue_Size(q), 0);
}

TEST(MessageQueue, KeepsOrderAcrossManyWraps) {
    for (int length : {1, 3, 25}) {
        Message_Queue_ID_Type q = newQueue(length, 4);
        int32_t next = 0, expected = 0;
        for (int round = 0; round < 40; ++round) {
            // A burst never exceeds the length, so no send is refused and no receive blocks.
            // Length 3 gives bursts of 1, 2, 3, 1 and so on: 79 messages through three slots in 40
            // rounds.
            int burst = 1 + round % length;  // uneven bursts move the pointers apart
            for (int i = 0; i < burst; ++i) {
                ASSERT_EQ(send(q, next++), Send_Message_Queue_OK);
            }
            EXPECT_EQ(Get_Queue_Size(q), burst);
            for (int i = 0; i < burst; ++i) {
                ASSERT_EQ(receive(q), expected++) << "length " << length;
            }
        }
        // With a single slot the pointers stand at the same place whether the queue is full or
        // empty, so only a count can tell the two apart.
        if (length == 1) {
            ASSERT_EQ(send(q, 7), Send_Message_Queue_OK);
            EXPECT_EQ(send(q, 8), Send_Message_Queue_Failed);
            EXPECT_EQ(receive(q), 7);
        }
    }
}

TEST(MessageQueue, RecordPointersWrapToTheStore) {
    Message_Queue_ID_Type id = newQueue(1, 4);
    // The handle is the address of the queue record, which lets the test look at the pointers
    // directly.
    auto* q = static_cast<Message_Queue_Type*>(id);
    send(id, 5);
    // The only slot is also the last, so one send already takes the pointer past the end and back
    // to the start.
    EXPECT_EQ(q->Write_Pointer, q->Message_Store);
    receive(id);
    EXPECT_EQ(q->Read_Pointer, q->Message_Store);
}

TEST(MessageQueue, ReceiveWaitsForASender) {
    Message_Queue_ID_Type q = newQueue(4, 4);
    std::thread sender([q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send(q, 42);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receive(q), 42);
    // The clock starts after the thread does, so part of the 200 ms may have passed already; 150
    // ms leaves room for that.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    sender.join();
}

TEST(MessageQueue, ManySendersOneReceiverLoseNothing) {
    Message_Queue_ID_Type q = newQueue(25, 4);
    constexpr int perSender = 2000;
    std::thread senders[3];
    for (int s = 0; s < 3; ++s) {
        senders[s] = std::thread([q, s] {
            for (int i = 0; i < perSender;) {
                // The value names its sender: 4001 is message 1 of sender 2, since 4001 / 2000 is
                // 2 with remainder 1. The index moves on only after an accepted send, so a refused
                // value is tried again.
                if (send(q, s * perSender + i) == Send_Message_Queue_OK) {
                    ++i;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    int lastOf[3] = {-1, -1, -1};
    // Exactly as many receives as messages sent. A lost message would leave the last receive
    // blocked, so a hang here points to a loss.
    for (int n = 0; n < 3 * perSender; ++n) {
        int32_t v = receive(q);
        int s = v / perSender;
        // Only the order within one sender is fixed; the three streams may interleave freely.
        // Strictly rising numbers also rule out duplicates.
        ASSERT_GT(v % perSender, lastOf[s]) << "order within one sender";
        lastOf[s] = v % perSender;
    }
    for (auto& t : senders) {
        t.join();
    }
    EXPECT_EQ(Get_Queue_Size(q), 0);
}

TEST(MessageQueue, CopiesNeverPassASlot) {
    Message_Queue_ID_Type q = newQueue(2, 2);
    const uint8_t big[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Send_Message_Queue_Status_Type sent;
    // Eight bytes offered to a two-byte slot are cut to two, and the send still reports success.
    Send_Message_Queue(q, big, sizeof big, &sent);
    EXPECT_EQ(sent, Send_Message_Queue_OK);
    uint8_t out[8] = {};
    Receive_Message_Queue_Status_Type got;
    Receive_Message_Queue(q, out, sizeof out, &got);
    EXPECT_EQ(got, Receive_Message_Queue_OK);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    // The receive asked for eight bytes but got the slot's two, so the third keeps its initial
    // zero.
    EXPECT_EQ(out[2], 0);
}

TEST(MessageQueue, DeleteReleasesNothingAndTheQueueStaysUsable) {
    Message_Queue_ID_Type q = newQueue(2, 4);
    send(q, 9);
    Delete_Message_Queue_Status_Type status = Delete_Message_Queue_Failed;
    // Deleting reports success yet leaves the stored message in place, so code holding the handle
    // can go on receiving.
    Delete_Message_Queue(q, &status);
    EXPECT_EQ(status, Delete_Message_Queue_OK);
    EXPECT_EQ(receive(q), 9);
}

TEST(MessageQueue, UnusableLengthsFailWithTheirLine) {
    support::StdoutCapture out;
    // Both outputs start with the opposite of what is expected, so the test shows that a failed
    // creation sets the handle to null and the status to failed. The address 1 is never followed.
    Message_Queue_ID_Type q = reinterpret_cast<Message_Queue_ID_Type>(1);
    Create_Message_Queue_Status_Type status = Create_Message_Queue_OK;
    Create_Message_Queue(0, 4, &q, &status);
    EXPECT_EQ(status, Create_Message_Queue_Failed);
    EXPECT_EQ(q, nullptr);
    std::string printed = out.stop();
    // Searched for instead of compared whole, so whatever is printed ahead of the colon does not
    // matter.
    EXPECT_NE(printed.find(":Create_Message_Queue - ERROR qData <= 0\n"), std::string::npos)
        << printed;
    // A queue that was never made reports failure instead of crashing.
    EXPECT_EQ(send(nullptr, 1), Send_Message_Queue_Failed);
    EXPECT_EQ(Get_Queue_Size(nullptr), 0);
}

}  // namespace
