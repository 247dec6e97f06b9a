// The panel's side of the round trip over loopback UDP.
#include "panel_probe.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bench_clock.h"
#include "wire_facts.h"

namespace bench {

namespace {

constexpr int kAnswerTimeoutMs = 1000;

// The text a lock shows after the n-th digit since the entry was cleared
// (n from 1), when the n-th digit is '1' + (n - 1) % 5: the entry so far, or
// "----" for the fifth digit, which clears it.
void expectedText(int n, char text[support::kDisplayLength + 1]) {
    static const char* const kTexts[5] = {"---1", "--12", "-123", "1234", "----"};
    std::memcpy(text, kTexts[(n - 1) % 5], support::kDisplayLength + 1);
}

}  // namespace

bool PanelProbe::open() {
    display_.reset();  // a probe opened again gives up its port first
    keys_ = std::make_unique<support::UdpEndpoint>();
    display_ = std::make_unique<support::UdpEndpoint>(support::kDisplayPort);
    return keys_->ok() && display_->ok();
}

bool PanelProbe::sendKey(char key) {
    const auto byte = static_cast<uint8_t>(key);
    return keys_->sendTo(support::kKeyPort, &byte, 1);
}

// The length of the next display datagram (its first kDisplayLength bytes in
// `text`), or -1 when none arrives within `timeoutMs`.
int PanelProbe::receiveText(char text[support::kDisplayLength], int timeoutMs) {
    uint8_t buf[64];
    const long n = display_->receive(buf, sizeof buf, std::chrono::milliseconds(timeoutMs));
    if (n < 0) {
        return -1;
    }
    std::memcpy(text, buf, support::kDisplayLength);
    return static_cast<int>(n);
}

void PanelProbe::drain() {
    char text[support::kDisplayLength];
    while (receiveText(text, 100) >= 0) {
    }
}

bool PanelProbe::waitReady(int timeoutMs) {
    const int64_t deadline = nowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    char text[support::kDisplayLength];
    bool answered = false;
    while (!answered && nowNs() < deadline) {
        sendKey('0');
        answered = receiveText(text, 20) >= 0;
    }
    if (!answered) {
        return false;
    }
    drain();
    sendKey(support::kResetKey);
    bool cleared = receiveText(text, kAnswerTimeoutMs) == static_cast<int>(support::kDisplayLength);
    drain();
    return cleared;
}

double PanelProbe::keyToDisplayUs(int n, bool checkTexts, bool* wrong) {
    char key = static_cast<char>('1' + (n - 1) % 5);
    int64_t sent = nowNs();
    sendKey(key);
    char text[support::kDisplayLength];
    int length = receiveText(text, kAnswerTimeoutMs);
    int64_t arrived = nowNs();
    if (length < 0) {
        return -1;
    }
    char expected[support::kDisplayLength + 1];
    expectedText(n, expected);
    *wrong = length != static_cast<int>(support::kDisplayLength) ||
             (checkTexts && std::memcmp(text, expected, support::kDisplayLength) != 0);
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
