// UDP sockets over IPv4 for the socket library: one open record per bound
// socket, with blocking receives or receives that wait at most a time-out.
//
// Ports are host byte order in the records; address values are network byte
// order everywhere. Failures show in the results alone (the platform's error
// code stays in errno); nothing is printed or retried.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include "datagramPacket.h"
#include "inetAddress.h"

typedef struct DatagramSocketStruct {
    int32_t descriptor;      // the platform's socket descriptor
    uint16_t port;           // the local port actually bound, host byte order
    InetAddress address;     // the local address (see datagramSocketCreate)
    struct timeval timeout;  // the longest wait of a receive when `blocking` is 0
    int32_t blocking;        // 1: receives wait without limit; 0: at most `timeout`
    int32_t ownsAddress;     // 1 when `address` was made by datagramSocketCreate
} DatagramSocketStruct;

typedef DatagramSocketStruct* DatagramSocket;

// Opens a UDP socket and binds it to `port` (0: the system chooses) on the
// address of `ipAddress`, or on every local address when `ipAddress` is null
// or holds 0. No socket options are set, so a port that another socket holds
// fails. The socket keeps the caller's `ipAddress` pointer (it must live as
// long as the socket and stays the caller's); without one, the socket makes
// its own address object holding the bound address (0.0.0.0 for every
// interface). The record's `port` is the port actually bound. The socket is
// blocking. Null, with no descriptor left open, on any failure; errno then
// is the failure's and datagramSocketFailedCall() names the call that failed.
DatagramSocket datagramSocketCreate(uint16_t port, InetAddress ipAddress);

// The platform call ("calloc", "socket", "bind", "getsockname") that failed
// the calling thread's last failed datagramSocketCreate; "" before any.
const char* datagramSocketFailedCall();

// Closes the descriptor and releases the record, and the address object when
// the socket made it; a caller's address object is left alone. Null is
// accepted and ignored.
void datagramSocketDestroy(DatagramSocket datagramSocket);

// Sends `bufferSizeBytes` bytes of the packet's buffer as one datagram to the
// packet's address and port. Returns the bytes sent, or -1 on failure
// (including a negative size).
int32_t datagramSocketSend(DatagramSocket datagramSocket, DatagramPacket packet);

// Waits for one datagram (without limit while blocking, else at most the
// socket's time-out) and receives it into the packet's buffer, at most
// `bufferSizeBytes` bytes; the rest of a longer datagram is lost. On success
// the packet's port and address name the sender, so the packet can be sent
// straight back. Returns the bytes received (0 for an empty datagram), 0 when
// the time-out ran out, -1 on failure (the packet's sender is then left as it
// was), -2 when the wait ended without the socket being readable.
int32_t datagramSocketReceive(DatagramSocket datagramSocket, DatagramPacket packet);

// Makes every later receive wait at most `timeoutSec` seconds: the whole
// seconds, and the fraction as microseconds truncated toward zero (2.5 gives
// 2 s 500000 us; 1.0000004 gives 1 s 0 us). Blocking stays off for good.
void datagramSocketSetTimeout(DatagramSocket datagramSocket, double timeoutSec);
