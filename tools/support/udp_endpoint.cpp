// Loopback UDP sockets for tests, tools and benchmarks.
#include "udp_endpoint.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace support {

UdpEndpoint::UdpEndpoint(uint16_t port, int receiveBufferBytes) {
    // Close-on-exec: a program a test starts must not hold the test's ports.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    if (receiveBufferBytes > 0 && setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBufferBytes,
                                             sizeof receiveBufferBytes) != 0) {
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int why = errno;
        close(fd_);
        fd_ = -1;
        errno = why;
        return;
    }
    port_ = ntohs(addr.sin_port);
}

UdpEndpoint::~UdpEndpoint() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool UdpEndpoint::sendTo(uint16_t port, const uint8_t* data, size_t size) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t sent = sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return sent == static_cast<ssize_t>(size);
}

bool UdpEndpoint::sendTo(uint16_t port, const Bytes& data) const {
    return sendTo(port, data.data(), data.size());
}

bool UdpEndpoint::sendTo(uint16_t port, const std::string& text) const {
    return sendTo(port, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::optional<Datagram> UdpEndpoint::receive(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    // A timeout of 0 only looks, and a negative one waits without limit. A poll interrupted by a
    // signal returns -1 and so counts as no datagram.
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        return std::nullopt;
    }
    Datagram d;
    // A UDP payload over IPv4 is at most 65507 bytes, so no datagram is cut short here.
    d.data.resize(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        recvfrom(fd_, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Only a negative result is a failure: 0 is an empty datagram and is returned with empty data.
    if (n < 0) {
        return std::nullopt;
    }
    // Taken once the datagram has been read, so one that waited in the queue carries the time of
    // this call, not of its arrival in the kernel.
    d.arrival = std::chrono::steady_clock::now();
    d.data.resize(static_cast<size_t>(n));
    d.senderPort = ntohs(from.sin_port);
    d.senderAddress = from.sin_addr.s_addr;
    return d;
}

bool UdpEndpoint::receive(Bytes& into, std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    into.resize(65536);
    ssize_t n = recv(fd_, into.data(), into.size(), 0);
    // Shrinking keeps the vector's capacity, so the next call can grow it again without
    // allocating. A failed read leaves it empty too; the return value tells that from an empty
    // datagram.
    into.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n >= 0;
}

long UdpEndpoint::receive(uint8_t* buffer, size_t size, std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        return -1;
    }
    return static_cast<long>(recv(fd_, buffer, size, 0));
}

std::vector<Datagram> UdpEndpoint::drain(std::chrono::milliseconds window) const {
    std::vector<Datagram> all;
    // The window starts anew after each datagram. With 50 ms and arrivals at 40 and 80 ms, both
    // are taken and the call ends at about 130 ms.
    while (auto d = receive(window)) {
        all.push_back(std::move(*d));
    }
    return all;
}

int openDescriptorCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count - 1;  // the directory stream itself
}

std::optional<UdpSocketState> udpSocketState(uint16_t port) {
    // "sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid
    // timeout inode ref pointer drops", addresses and queues in hexadecimal.
    FILE* table = std::fopen("/proc/net/udp", "r");
    if (table == nullptr) {
        return std::nullopt;
    }
    char line[512];
    std::optional<UdpSocketState> found;
    if (std::fgets(line, sizeof line, table) == nullptr) {  // the heading
        std::fclose(table);
        return std::nullopt;
    }
    while (!found && std::fgets(line, sizeof line, table) != nullptr) {
        unsigned slot = 0, address = 0, local = 0, remoteAddress = 0, remotePort = 0, state = 0;
        unsigned long long sent = 0, queued = 0;
        // Ports stand in hexadecimal in the table: 9000 is written 2328, which %x turns back into
        // 9000. The local address is not compared, so the first row with this port is taken
        // whatever address it is bound to.
        if (std::sscanf(line, " %u: %x:%x %x:%x %x %llx:%llx", &slot, &address, &local,
                        &remoteAddress, &remotePort, &state, &sent, &queued) == 8 &&
            local == port) {
            // The drop count is the last field; the kernel pads lines with spaces.
            const char* last = "0";
            char* rest = nullptr;
            // strtok_r cuts the line up in place, which is why the numbers are read from it first.
            // It skips runs of spaces, so the padding at the end never becomes the last field.
            for (char* field = strtok_r(line, " \n", &rest); field != nullptr;
                 field = strtok_r(nullptr, " \n", &rest)) {
                last = field;
            }
            found = UdpSocketState{queued, std::strtoull(last, nullptr, 10)};
        }
    }
    std::fclose(table);
    return found;
}

std::optional<uint32_t> udpReceiveQueue(uint16_t port) {
    if (auto s = udpSocketState(port)) {
        return static_cast<uint32_t>(s->queued);
    }
    return std::nullopt;
}

namespace {

// `pid` and its descendants, from /proc/<pid>/task/<tid>/children.
void processTree(pid_t pid, std::vector<pid_t>& into) {
    // A pid already listed is not walked again, and the size limit ends the walk once 257 are
    // held.
    if (std::find(into.begin(), into.end(), pid) != into.end() || into.size() > 256) {
        return;
    }
    into.push_back(pid);
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return;
    }
    // The children are collected first and visited after closedir, so that no directory stream
    // stays open during the recursion.
    std::vector<pid_t> children;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        // The kernel lists a child under the thread that started it, so the lists of all threads
        // are needed.
        FILE* list = std::fopen((tasks + "/" + e->d_name + "/children").c_str(), "r");
        if (list == nullptr) {
            continue;
        }
        for (int child; std::fscanf(list, "%d", &child) == 1;) {
            children.push_back(child);
        }
        std::fclose(list);
    }
    closedir(dir);
    for (pid_t child : children) {
        processTree(child, into);
    }
}

// The socket inodes `pid` holds open ("socket:[INODE]" in /proc/<pid>/fd).
void socketInodes(pid_t pid, std::vector<unsigned long>& into) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) {
        return;
    }
    while (dirent* e = readdir(dir)) {
        char target[64];
        ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        unsigned long inode = 0;
        // readlink does not end the string, so the terminator is put in before sscanf reads it;
        // the buffer's last byte is kept free for it. Links to files or pipes do not match the
        // pattern.
        if (n > 0 && (target[n] = '\0', std::sscanf(target, "socket:[%lu]", &inode) == 1)) {
            into.push_back(inode);
        }
    }
    closedir(dir);
}

}  // namespace

std::vector<uint16_t> udpPortsOfProcess(pid_t pid) {
    std::vector<pid_t> tree;
    processTree(pid, tree);
    std::vector<unsigned long> inodes;
    for (pid_t p : tree) {
        socketInodes(p, inodes);
    }
    std::vector<uint16_t> ports;
    // Without any socket inode no row could match, so the table is not even opened.
    FILE* table = inodes.empty() ? nullptr : std::fopen("/proc/net/udp", "r");
    if (table == nullptr) {
        return ports;
    }
    char line[512];
    if (std::fgets(line, sizeof line, table) != nullptr) {  // the heading
        // "sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt
        // uid timeout inode ...", as udpSocketState reads it.
        while (std::fgets(line, sizeof line, table) != nullptr) {
            unsigned slot = 0, address = 0, local = 0, remoteAddress = 0, remotePort = 0;
            unsigned state = 0, uid = 0, retransmits = 0, timer = 0;
            unsigned long long sent = 0, queued = 0, when = 0, timeout = 0;
            unsigned long inode = 0;
            if (std::sscanf(line, " %u: %x:%x %x:%x %x %llx:%llx %x:%llx %x %u %llu %lu", &slot,
                            &address, &local, &remoteAddress, &remotePort, &state, &sent, &queued,
                            &timer, &when, &retransmits, &uid, &timeout, &inode) == 14 &&
                std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
                // An inode shared by parent and child is in the list twice, yet its row is met
                // once and gives one port. Two sockets bound to the same port give it twice.
                ports.push_back(static_cast<uint16_t>(local));
            }
        }
    }
    std::fclose(table);
    return ports;
}

bool waitUntilUdpBound(uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The table is read before the clock, so even a timeout of 0 looks once.
    while (!udpSocketState(port)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        usleep(10000);
    }
    return true;
}

}  // namespace support
