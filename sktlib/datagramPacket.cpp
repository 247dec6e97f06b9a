// Datagram packet records and their address objects.
#include "datagramPacket.h"

#include <cstdlib>

// The zeroed record starts with a null buffer, size 0 and port 0.
DatagramPacket datagramPacketCreate(void) {
    DatagramPacket packet = static_cast<DatagramPacket>(std::calloc(1, sizeof *packet));
    if (packet == nullptr) {
        return nullptr;
    }
    packet->address = inetAddressCreate();
    if (packet->address == nullptr) {
        std::free(packet);
        return nullptr;
    }
    return packet;
}

void datagramPacketDestroy(DatagramPacket packet) {
    if (packet == nullptr) {
        return;
    }
    // Released before the packet, because the pointer to it is read from the packet.
    inetAddressDestroy(packet->address);
    std::free(packet);
}
