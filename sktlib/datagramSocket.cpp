// UDP sockets over IPv4: create and bind, send, receive with an optional
// time-out.
#include "datagramSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// The call that failed the calling thread's last creation.
static thread_local const char* failedCall = "";

// The text is a string literal, so callers must not free it. A successful creation does not reset
// it, so it is meaningful only right after a creation returned null on the same thread.
const char* datagramSocketFailedCall() {
    return failedCall;
}

// Closes what a failed creation opened, keeping the failure's errno.
static DatagramSocket failCreate(DatagramSocket datagramSocket, int descriptor, const char* call) {
    // `descriptor` is -1 when no socket was opened yet; 0 is a valid descriptor, hence the test
    // for >= 0 below. errno is saved first because close may overwrite it.
    failedCall = call;
    int saved = errno;
    if (descriptor >= 0) {
        close(descriptor);
    }
    std::free(datagramSocket);
    errno = saved;
    return nullptr;
}

DatagramSocket datagramSocketCreate(uint16_t port, InetAddress ipAddress) {
    DatagramSocket datagramSocket =
        static_cast<DatagramSocket>(std::calloc(1, sizeof *datagramSocket));
    if (datagramSocket == nullptr) {
        // Nothing has been opened or allocated at this point, so there is nothing for failCreate
        // to undo.
        failedCall = "calloc";
        return nullptr;
    }
    int descriptor = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (descriptor < 0) {
        return failCreate(datagramSocket, -1, "socket");
    }

    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // The value is already in network byte order and goes in unconverted. INADDR_ANY is 0, which
    // reads the same in either order.
    local.sin_addr.s_addr =
        (ipAddress != nullptr && ipAddress->value != 0) ? ipAddress->value : INADDR_ANY;
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return failCreate(datagramSocket, descriptor, "bind");
    }
    // Asks the system what was really bound and overwrites `local` with the answer. With `port` 0
    // this is the only way to learn the port the system picked.
    socklen_t length = sizeof local;
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return failCreate(datagramSocket, descriptor, "getsockname");
    }

    if (ipAddress != nullptr) {
        datagramSocket->address = ipAddress;
        datagramSocket->ownsAddress = 0;
    } else {
        // Done after the bind so that the object can take the bound address from `local`. It is
        // the last step that can fail, so failCreate never has an address object to release.
        datagramSocket->address = inetAddressCreate();
        if (datagramSocket->address == nullptr) {
            return failCreate(datagramSocket, descriptor, "calloc");
        }
        datagramSocket->address->value = local.sin_addr.s_addr;
        datagramSocket->ownsAddress = 1;
    }
    datagramSocket->descriptor = descriptor;
    datagramSocket->port = ntohs(local.sin_port);
    // A zero time-out has no effect while `blocking` is 1, because waitReadable then passes no
    // limit to select.
    datagramSocket->timeout.tv_sec = 0;
    datagramSocket->timeout.tv_usec = 0;
    datagramSocket->blocking = 1;
    return datagramSocket;
}

void datagramSocketDestroy(DatagramSocket datagramSocket) {
    if (datagramSocket == nullptr) {
        return;
    }
    close(datagramSocket->descriptor);
    // The address object must go before the record, which holds the only pointer the socket has to
    // it.
    if (datagramSocket->ownsAddress) {
        inetAddressDestroy(datagramSocket->address);
    }
    std::free(datagramSocket);
}

int32_t datagramSocketSend(DatagramSocket datagramSocket, DatagramPacket packet) {
    // Refused before the cast to size_t below, which would turn -1 into an enormous length. A size
    // of 0 passes and sends an empty datagram.
    if (packet->bufferSizeBytes < 0) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_in remote;
    std::memset(&remote, 0, sizeof remote);
    remote.sin_family = AF_INET;
    remote.sin_port = htons(packet->port);
    remote.sin_addr.s_addr = packet->address->value;
    return static_cast<int32_t>(sendto(datagramSocket->descriptor, packet->buffer,
                                       static_cast<size_t>(packet->bufferSizeBytes), 0,
                                       reinterpret_cast<sockaddr*>(&remote), sizeof remote));
}

// Waits until the descriptor is readable: 1 when it is, 0 when the time-out
// ran out, -1 on failure, -2 when the wait ended without it being readable.
static int waitReadable(DatagramSocket datagramSocket) {
    int descriptor = datagramSocket->descriptor;
    if (descriptor < 0 || descriptor >= FD_SETSIZE) {
        // A read set cannot hold this descriptor; marking it would write
        // past the set.
        errno = EBADF;
        return -1;
    }
    timeval wait = datagramSocket->timeout;  // select may change its copy
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(descriptor, &readable);
    // select takes the highest descriptor plus one, and a null time-out means no limit. A zero
    // time-out makes it check once and return immediately.
    int ready = select(descriptor + 1, &readable, nullptr, nullptr,
                       datagramSocket->blocking ? nullptr : &wait);
    if (ready <= 0) {
        return ready;
    }
    return FD_ISSET(descriptor, &readable) ? 1 : -2;
}

int32_t datagramSocketReceive(DatagramSocket datagramSocket, DatagramPacket packet) {
    if (packet->bufferSizeBytes < 0) {
        errno = EINVAL;
        return -1;
    }
    int ready = waitReadable(datagramSocket);
    // Only 1 goes on to read; 0, -1 and -2 are handed to the caller as they are. A result of 0
    // therefore stands for a time-out as well as for an empty datagram.
    if (ready != 1) {
        return ready;
    }
    sockaddr_in sender;
    std::memset(&sender, 0, sizeof sender);
    socklen_t length = sizeof sender;
    ssize_t received = recvfrom(datagramSocket->descriptor, packet->buffer,
                                static_cast<size_t>(packet->bufferSizeBytes), 0,
                                reinterpret_cast<sockaddr*>(&sender), &length);
    // The sender is stored only on success. The port is converted to host order and the address is
    // copied as it is, mirroring datagramSocketSend.
    if (received >= 0) {
        packet->port = ntohs(sender.sin_port);
        packet->address->value = sender.sin_addr.s_addr;
    }
    return static_cast<int32_t>(received);
}

void datagramSocketSetTimeout(DatagramSocket datagramSocket, double timeoutSec) {
    // The cast drops the fraction, which is then scaled to microseconds: 0.25 gives 0 s and 250000
    // us. A time-out of 0 turns receives into a poll.
    long seconds = static_cast<long>(timeoutSec);
    double fraction = timeoutSec - static_cast<double>(seconds);
    datagramSocket->timeout.tv_sec = seconds;
    datagramSocket->timeout.tv_usec = static_cast<suseconds_t>(fraction * 1000000.0);
    datagramSocket->blocking = 0;
}
