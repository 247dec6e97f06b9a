// Bounded first-in-first-out queues of fixed-size messages between threads,
// each guarded by two APOS semaphores: an access semaphore (count 1) around
// the queue's state and a count semaphore whose count is the number of
// messages a receiver may take. Senders never wait for room; receivers wait
// for a message without limit.
#pragma once

#include <cstdint>

// A queue, or null for none.
typedef void* Message_Queue_ID_Type;

typedef struct Message_Queue_Struct {
    int Count_Semaphore;
    int Access_Semaphore;
    int Count;  // messages waiting, 0..Queue_Length
    int Queue_Length;
    int Message_Length;
    uint8_t* Read_Pointer;   // oldest message
    uint8_t* Write_Pointer;  // slot for the next message
    uint8_t* Message_Store;  // Queue_Length slots of Message_Length bytes
} Message_Queue_Type;

enum Create_Message_Queue_Status_Type : uint32_t {
    Create_Message_Queue_OK = 0,
    Create_Message_Queue_Failed = 1
};
enum Delete_Message_Queue_Status_Type : uint32_t {
    Delete_Message_Queue_OK = 0,
    Delete_Message_Queue_Failed = 1
};
enum Send_Message_Queue_Status_Type : uint32_t {
    Send_Message_Queue_OK = 0,
    Send_Message_Queue_Failed = 1
};
enum Receive_Message_Queue_Status_Type : uint32_t {
    Receive_Message_Queue_OK = 0,
    Receive_Message_Queue_Failed = 1
};

// Allocates a queue of Queue_Length slots of Message_Length bytes once. On any
// failure (allocation, a semaphore, a length that is not positive) QID is null,
// the status Create_Message_Queue_Failed and a container-level line is logged.
void Create_Message_Queue(int Queue_Length, int Message_Length, Message_Queue_ID_Type* QID,
                          Create_Message_Queue_Status_Type* Create_Message_Queue_Status);

// Releases nothing while semaphores cannot be deleted (which is always), yet
// reports Delete_Message_Queue_OK; the queue stays usable.
void Delete_Message_Queue(Message_Queue_ID_Type QID,
                          Delete_Message_Queue_Status_Type* Delete_Message_Queue_Status);

// Copies Message_Length bytes (at most one slot) into the queue. A full queue
// reports Send_Message_Queue_Failed without a log line and changes nothing.
void Send_Message_Queue(Message_Queue_ID_Type QID, const void* Message_Address, int Message_Length,
                        Send_Message_Queue_Status_Type* Send_Message_Queue_Status);

// Waits for the oldest message and copies Buffer_Length bytes (at most one
// slot) of it out.
void Receive_Message_Queue(Message_Queue_ID_Type QID, void* Buffer_Address, int Buffer_Length,
                           Receive_Message_Queue_Status_Type* Receive_Message_Queue_Status);

// Messages waiting; 0 when the access semaphore cannot be had.
// (A null QID, a queue that was never created, reports failure or 0.)
int Get_Queue_Size(Message_Queue_ID_Type QID);
