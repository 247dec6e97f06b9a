// The program's main unit: the display path to the control panel and the
// program's entry.
#include "main.h"

#include "datagramPacket.h"
#include "inetAddress.h"

DatagramSocket dispSock = nullptr;

namespace {
constexpr unsigned short kPanelDisplayPort = 9001;
constexpr int kDisplayTextLength = 4;
}  // namespace

ECOA__int32 sendToPanel(const char* text) {
    if (dispSock == nullptr) {
        return -1;
    }
    DatagramPacket packet = datagramPacketCreate();
    if (packet == nullptr) {
        return -1;
    }
    // The packet only reads the text; the library's buffer type is not const.
    packet->buffer = reinterpret_cast<unsigned char*>(const_cast<char*>(text));
    packet->bufferSizeBytes = kDisplayTextLength;

    InetAddress panelHost = inetAddressGetByName("localhost");
    if (panelHost == nullptr) {
        datagramPacketDestroy(packet);
        return -1;
    }
    packet->address->value = panelHost->value;
    inetAddressDestroy(panelHost);

    packet->port = kPanelDisplayPort;
    ECOA__int32 sent = datagramSocketSend(dispSock, packet);
    datagramPacketDestroy(packet);
    return sent;
}

int main() {
    return 0;
}
