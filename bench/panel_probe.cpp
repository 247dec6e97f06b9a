// The panel's side of the round trip over loopback UDP.
#include "panel_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bench_clock.h"
#include "wire_facts.h"

namespace bench {

namespace {

constexpr int kAnswerTimeoutMs = 1000;

void setTimeout(int fd, int timeoutMs) {
    // 1500 ms becomes 1 s and 500000 µs. A timeout of 0 would make recv wait without limit, so
    // callers must pass a positive one.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The text a lock shows after the n-th digit since the entry was cleared
// (n from 1), when the n-th digit is '1' + (n - 1) % 5: the entry so far, or
// "----" for the fifth digit, which clears it.
void expectedText(int n, char text[wire::kDisplayLength + 1]) {
    // For n = 7 the index is (7 - 1) % 5 = 1, the text --12 after the second round's digit 2. The
    // copy includes the terminating null.
    static const char* const kTexts[5] = {"---1", "--12", "-123", "1234", "----"};
    std::memcpy(text, kTexts[(n - 1) % 5], wire::kDisplayLength + 1);
}

}  // namespace

PanelProbe::~PanelProbe() {
    if (keySock_ >= 0) {
        close(keySock_);
    }
    if (displaySock_ >= 0) {
        close(displaySock_);
    }
}

bool PanelProbe::open() {
    keySock_ = socket(AF_INET, SOCK_DGRAM, 0);
    displaySock_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (keySock_ < 0 || displaySock_ < 0) {
        // Sockets already opened are left to the destructor.
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(wire::kDisplayPort);
    return bind(displaySock_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

bool PanelProbe::sendKey(char key) {
    sockaddr_in lock{};
    lock.sin_family = AF_INET;
    lock.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    lock.sin_port = htons(wire::kKeyPort);
    return sendto(keySock_, &key, 1, 0, reinterpret_cast<sockaddr*>(&lock), sizeof lock) == 1;
}

// The length of the next display datagram (its first kDisplayLength bytes in
// `text`), or
// -1 when none arrives within `timeoutMs`.
int PanelProbe::receiveText(char text[wire::kDisplayLength], int timeoutMs) {
    // Set anew for each receive, because the callers wait for different times on the same socket.
    setTimeout(displaySock_, timeoutMs);
    // Larger than a display text, so an answer that is too long shows in the returned length
    // instead of being cut to the right size.
    char buf[64];
    ssize_t n = recv(displaySock_, buf, sizeof buf, 0);
    if (n < 0) {
        return -1;
    }
    std::memcpy(text, buf, wire::kDisplayLength);
    return static_cast<int>(n);
}

void PanelProbe::drain() {
    char text[wire::kDisplayLength];
    // Ends at the first 100 ms without a datagram, so a call takes at least that long.
    while (receiveText(text, 100) >= 0) {
    }
}

bool PanelProbe::waitReady(int timeoutMs) {
    const int64_t deadline = nowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    char text[wire::kDisplayLength];
    bool answered = false;
    while (!answered && nowNs() < deadline) {
        // A key sent before the lock has bound its port is lost, so it is sent again after each 20
        // ms without an answer.
        sendKey('0');
        answered = receiveText(text, 20) >= 0;
    }
    if (!answered) {
        return false;
    }
    // Several keys may have gone out before the first answer. Their late answers must be gone
    // before the reset, or one would be taken for the reset's own, and later answers would be
    // matched to the wrong keys.
    drain();
    sendKey(wire::kResetKey);
    bool cleared = receiveText(text, kAnswerTimeoutMs) == static_cast<int>(wire::kDisplayLength);
    drain();
    return cleared;
}

double PanelProbe::keyToDisplayUs(int n, bool checkTexts, bool* wrong) {
    char key = static_cast<char>('1' + (n - 1) % 5);
    // The key is chosen before the first clock reading and the text compared after the second, so
    // neither is part of the measured time.
    int64_t sent = nowNs();
    sendKey(key);
    char text[wire::kDisplayLength];
    int length = receiveText(text, kAnswerTimeoutMs);
    int64_t arrived = nowNs();
    if (length < 0) {
        // On a timeout `wrong` is left as the caller set it.
        return -1;
    }
    char expected[wire::kDisplayLength + 1];
    expectedText(n, expected);
    *wrong = length != static_cast<int>(wire::kDisplayLength) ||
             (checkTexts && std::memcmp(text, expected, wire::kDisplayLength) != 0);
    return static_cast<double>(arrived - sent) / 1000.0;
}

double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    // With 10 samples, 0.95 gives ceil(9.5) = 10, the largest, and 0.5 gives the fifth. A fraction
    // of 0 is raised to rank 1; one above 1 would index past the end.
    size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
    return samples[std::max<size_t>(rank, 1) - 1];
}

}  // namespace bench
