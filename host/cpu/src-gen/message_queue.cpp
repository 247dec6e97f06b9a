// Bounded FIFO queues on two APOS semaphores. Every wait is without limit; a
// receiver takes a count before the access semaphore, a sender posts the count
// while holding it, so the two never deadlock.
#include "message_queue.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "ecoaLog.h"
#include "osl004_apos.h"

namespace {

// The length handed to the logger stops before the terminating zero but takes in the newline that
// the callers put at the end of their text. `text` must not be null, as strlen reads it straight
// away.
void logLine(const char* text) {
    logGenericContainerLevelMessage(text, static_cast<int>(std::strlen(text)),
                                    LOG_LEVEL_CONTAINER_LEVEL_1);
}

// A line with a status number is formatted into a buffer of this size
// (terminator included); every such line of this unit is far shorter.
constexpr size_t kStatusLineSize = 255;

// `format` must hold exactly one %d: the status arrives as unsigned and is cast to int so that it
// matches that conversion. snprintf cuts an overlong line and still terminates it, which logLine's
// strlen relies on.
void logStatus(const char* format, unsigned status) {
    char line[kStatusLineSize];
    std::snprintf(line, sizeof line, format, static_cast<int>(status));
    logLine(line);
}

// Moves a read or write pointer to the next slot and wraps after the last one. With 3 slots of 8
// bytes the last slot starts at offset 16: a pointer at 8 moves to 16, and one at 16 goes back to
// 0. With one slot the pointer stays where it is. Callers hold the access semaphore, since the
// pointers are shared by all threads.
void advance(const Message_Queue_Type* q, uint8_t** pointer) {
    const uint8_t* last = q->Message_Store + (q->Queue_Length - 1) * q->Message_Length;
    if (*pointer < last) {
        *pointer += q->Message_Length;
    } else {
        *pointer = q->Message_Store;
    }
}

// A copy never goes beyond one slot, whatever the caller asks for.
size_t slotBytes(const Message_Queue_Type* q, int requested) {
    // A negative int cast to size_t would become a huge count, so it ends here as 0. With slots of
    // 64 bytes, a request of 100 gives 64, 10 gives 10 and -1 gives 0.
    if (requested <= 0) {
        return 0;
    }
    return static_cast<size_t>(requested < q->Message_Length ? requested : q->Message_Length);
}

}  // namespace

void Create_Message_Queue(int Queue_Length, int Message_Length, Message_Queue_ID_Type* QID,
                          Create_Message_Queue_Status_Type* Create_Message_Queue_Status) {
    *QID = nullptr;
    *Create_Message_Queue_Status = Create_Message_Queue_Failed;

    // Owned here until the queue is whole; any failure on the way releases both.
    std::unique_ptr<Message_Queue_Type> q(new (std::nothrow) Message_Queue_Type{});
    if (q == nullptr) {
        logLine("Create_Message_Queue - ERROR qPtr <= 0\n");
        return;
    }
    std::unique_ptr<uint8_t[]> store;
    // The product is formed in unsigned long long because two int lengths can overflow int: 65536
    // slots of 65536 bytes make 4294967296. A length of zero or less skips the allocation, leaves
    // `store` null and so ends in the same branch as exhausted memory.
    if (Queue_Length > 0 && Message_Length > 0 &&
        static_cast<unsigned long long>(Queue_Length) * static_cast<unsigned>(Message_Length) <=
            static_cast<size_t>(-1)) {
        store.reset(
            new (std::nothrow)
                uint8_t[static_cast<size_t>(Queue_Length) * static_cast<size_t>(Message_Length)]);
    }
    if (store == nullptr) {
        logLine("Create_Message_Queue - ERROR qData <= 0\n");
        return;
    }
    Create_Semaphore_Status_Type semStatus;
    // Starts at 0 because the queue is empty: the first receiver blocks until a send posts. Its
    // limit is Queue_Length, as there can be no more messages than slots.
    Create_Semaphore(0, Queue_Length, Queuing_Discipline_FIFO, &q->Count_Semaphore, &semStatus);
    if (semStatus != Create_Semaphore_OK) {
        logStatus("Create_Message_Queue - ERROR count semaphore - %d\n", semStatus);
        return;
    }
    // Starts at 1, so the first thread to ask gets in and the others wait until it posts.
    Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &q->Access_Semaphore, &semStatus);
    if (semStatus != Create_Semaphore_OK) {
        logStatus("Create_Message_Queue - ERROR access semaphore - %d\n", semStatus);
        return;
    }
    q->Count = 0;
    q->Queue_Length = Queue_Length;
    q->Message_Length = Message_Length;
    // Both pointers start at the first slot. They are equal again when the queue is full, so only
    // Count tells an empty queue from a full one.
    q->Read_Pointer = store.get();
    q->Write_Pointer = store.get();
    // From here the record holds the storage through a plain pointer that nothing frees by itself;
    // Delete_Message_Queue has to do it.
    q->Message_Store = store.release();
    *QID = q.release();
    *Create_Message_Queue_Status = Create_Message_Queue_OK;
}

void Delete_Message_Queue(Message_Queue_ID_Type QID,
                          Delete_Message_Queue_Status_Type* Delete_Message_Queue_Status) {
    Message_Queue_Type* q = static_cast<Message_Queue_Type*>(QID);
    *Delete_Message_Queue_Status = Delete_Message_Queue_Failed;
    if (q == nullptr) {
        return;
    }
    Delete_Semaphore_Status_Type semStatus;
    Delete_Semaphore(q->Count_Semaphore, &semStatus);
    // When the count semaphore cannot be deleted, nothing has been taken apart yet, so the queue
    // is left whole and success is reported.
    if (semStatus != Delete_Semaphore_OK) {
        *Delete_Message_Queue_Status = Delete_Message_Queue_OK;
        return;
    }
    Delete_Semaphore(q->Access_Semaphore, &semStatus);
    // Memory goes only after both semaphores are gone. The storage is released before the record,
    // because its address is read from the record.
    if (semStatus == Delete_Semaphore_OK) {
        delete[] q->Message_Store;
        delete q;
        *Delete_Message_Queue_Status = Delete_Message_Queue_OK;
    }
}

void Send_Message_Queue(Message_Queue_ID_Type QID, const void* Message_Address, int Message_Length,
                        Send_Message_Queue_Status_Type* Send_Message_Queue_Status) {
    Message_Queue_Type* q = static_cast<Message_Queue_Type*>(QID);
    *Send_Message_Queue_Status = Send_Message_Queue_Failed;
    if (q == nullptr) {
        return;
    }
    Wait_For_Semaphore_Status_Type waitStatus;
    Wait_For_Semaphore(q->Access_Semaphore, &APOS_NO_LIMIT_TIMEOUT, &waitStatus);
    if (waitStatus != Wait_For_Semaphore_OK) {
        logStatus("Send_Message_Queue - Wait for access semaphore failed - %d\n", waitStatus);
        return;
    }
    Post_Semaphore_Status_Type postStatus;
    // Fullness is tested on Count rather than waited for, so a sender never blocks for room. On a
    // full queue the block is skipped and the status keeps the failure set at the top.
    if (q->Count < q->Queue_Length) {
        std::memcpy(q->Write_Pointer, Message_Address, slotBytes(q, Message_Length));
        advance(q, &q->Write_Pointer);
        q->Count += 1;
        // Posted only once the message is copied and Count is raised. A receiver woken by this
        // post still has to take the access semaphore, so it cannot read a half-written slot.
        Post_Semaphore(q->Count_Semaphore, &postStatus);
        if (postStatus == Post_Semaphore_OK) {
            *Send_Message_Queue_Status = Send_Message_Queue_OK;
        }
    }
    // Reached with the queue full or not; without it every later send, receive and size query
    // would wait forever. The result of this post does not change the reported status.
    Post_Semaphore(q->Access_Semaphore, &postStatus);
}

void Receive_Message_Queue(Message_Queue_ID_Type QID, void* Buffer_Address, int Buffer_Length,
                           Receive_Message_Queue_Status_Type* Receive_Message_Queue_Status) {
    Message_Queue_Type* q = static_cast<Message_Queue_Type*>(QID);
    *Receive_Message_Queue_Status = Receive_Message_Queue_Failed;
    if (q == nullptr) {
        return;
    }
    Wait_For_Semaphore_Status_Type waitStatus;
    // Taking a count reserves one message, which is why Count is not tested below. Were the access
    // semaphore taken first, a receiver on an empty queue would hold it while waiting and shut out
    // the sender that could wake it.
    Wait_For_Semaphore(q->Count_Semaphore, &APOS_NO_LIMIT_TIMEOUT, &waitStatus);
    if (waitStatus != Wait_For_Semaphore_OK) {
        logStatus("Receive_Message_Queue - Wait for count semaphore failed - %d\n", waitStatus);
        return;
    }
    Wait_For_Semaphore(q->Access_Semaphore, &APOS_NO_LIMIT_TIMEOUT, &waitStatus);
    if (waitStatus != Wait_For_Semaphore_OK) {
        logStatus("Receive_Message_Queue - Wait for access semaphore failed - %d\n", waitStatus);
        // The message stays queued: its count goes back with it, or the
        // next receive would take this message for the one after it.
        Post_Semaphore_Status_Type countBack;
        Post_Semaphore(q->Count_Semaphore, &countBack);
        return;
    }
    // The whole message leaves the queue even when the buffer is smaller than a slot; the bytes
    // that were not copied cannot be fetched by a later receive.
    std::memcpy(Buffer_Address, q->Read_Pointer, slotBytes(q, Buffer_Length));
    advance(q, &q->Read_Pointer);
    q->Count -= 1;
    Post_Semaphore_Status_Type postStatus;
    Post_Semaphore(q->Access_Semaphore, &postStatus);
    if (postStatus == Post_Semaphore_OK) {
        *Receive_Message_Queue_Status = Receive_Message_Queue_OK;
    }
}

// Gives a snapshot that other threads may outdate at once. A message whose count a receiver has
// taken, but which it has not yet copied out, is still included. A result of 0 can also mean a
// null queue or a failed wait.
int Get_Queue_Size(Message_Queue_ID_Type QID) {
    Message_Queue_Type* q = static_cast<Message_Queue_Type*>(QID);
    if (q == nullptr) {
        return 0;
    }
    Wait_For_Semaphore_Status_Type waitStatus;
    Wait_For_Semaphore(q->Access_Semaphore, &APOS_NO_LIMIT_TIMEOUT, &waitStatus);
    if (waitStatus != Wait_For_Semaphore_OK) {
        logStatus("Get_Queue_Size - Wait for access semaphore failed - %d\n", waitStatus);
        return 0;
    }
    // Read into a local while the semaphore is held, since a sender or receiver may change Count
    // as soon as it is posted.
    int count = q->Count;
    Post_Semaphore_Status_Type postStatus;
    Post_Semaphore(q->Access_Semaphore, &postStatus);
    return count;
}
