// Datagram packets for the socket library: one open record that describes a
// datagram to send or a slot to receive one into.
//
// The caller points `buffer` at its own storage and sets `bufferSizeBytes`;
// for a send it also sets `port` and the `value` of `address`, and after a
// receive it reads the sender from them.
#pragma once

#include <stdint.h>

#include "inetAddress.h"

typedef struct DatagramPacketStruct {
    uint8_t* buffer;          // the caller's data; never allocated or released here
    int32_t bufferSizeBytes;  // bytes to send, or the capacity of `buffer` for a receive
    uint16_t port;            // remote port, host byte order
    InetAddress address;      // remote address; owned by the packet
} DatagramPacketStruct;

typedef DatagramPacketStruct* DatagramPacket;

// A new packet with its own address object; null (nothing allocated) when
// out of memory. Buffer, size, port and address value are the caller's to set.
DatagramPacket datagramPacketCreate(void);

// Releases the packet and its address object, never its buffer; null is
// accepted and ignored.
void datagramPacketDestroy(DatagramPacket packet);
