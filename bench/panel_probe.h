// The control panel's side of the key-to-display round trip, for measuring
// a lock (or an echo) through its real sockets: keys go to 127.0.0.1:9000,
// display texts are received on port 9001.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "udp_endpoint.h"
#include "wire_facts.h"

namespace bench {

class PanelProbe {
  public:
    // Binds the display port 9001 and opens the key socket in the network
    // namespace of the moment; false when either fails (another panel holds
    // 9001).
    bool open();

    // Sends digit keys until one is answered (the lock has bound its port
    // and handles keys), drops any late answers, then clears the entry with
    // the reset key. False when nothing answers within `timeoutMs`.
    bool waitReady(int timeoutMs);

    // Sends the n-th digit key since the entry was cleared (n from 1; the
    // keys run 1, 2, 3, 4, 5 and over again, and the door stays open) and
    // times it from the send to the arrival of its display text: the
    // microseconds, or -1 when no answer comes within a second. `wrong` is
    // set when the answer is not 4 bytes or, with `checkTexts`, not the text
    // a lock shows (---1, --12, -123, 1234, then ---- as the fifth digit
    // clears the entry).
    double keyToDisplayUs(int n, bool checkTexts, bool* wrong);

  private:
    bool sendKey(char key);
    int receiveText(char text[support::kDisplayLength], int timeoutMs);
    void drain();

    std::unique_ptr<support::UdpEndpoint> keys_;
    std::unique_ptr<support::UdpEndpoint> display_;
};

// The value below which `fraction` of `samples` lie (nearest rank).
double percentile(std::vector<double> samples, double fraction);

}  // namespace bench
