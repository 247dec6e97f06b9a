// Floods that fill a console nobody reads, and the answers that must still
// come.
#include "unread_console.h"

#include <cstdio>
#include <thread>

#include "eli_codec.h"

namespace flood {

using namespace std::chrono_literals;

namespace {

// Refused fragments, each with a log line.
const std::vector<Bytes> kMalformed = {
    {0x21, 0x00, 0x00, 0x00, 0x01},        // END before BEGIN
    {0x11, 0x00, 0x00, 0x00, 0x01},        // MIDDLE before BEGIN
    {0x31, 0x00, 0x00, 0x00, 0x0A, 0xEC},  // BEGIN-END without ELI header
    {0x31},                                // runt
};

// The reset key is answered with "----" once the answers to earlier keys
// have stopped coming.
bool answersReset(Session& s, const char* after) {
    // Polls until a whole half second passes without a new panel text. If the count is 40 on
    // entry, 43 at the first look and 43 at the second, the loop ends there.
    for (uint64_t seen = s.panel.size();;) {
        std::this_thread::sleep_for(500ms);
        if (s.panel.size() == seen) {
            break;
        }
        seen = s.panel.size();
    }
    // Read before the key goes out, so a quick answer cannot slip into the baseline and leave the
    // wait one short.
    const uint64_t shown = s.panel.size();
    s.sendKey(Bytes{'r'});
    // The count is tested first: on a timeout lastText() is not consulted, so a "----" left from
    // an earlier reset cannot pass for this answer.
    if (!s.panel.waitForCount(shown + 1, 10s) || s.panel.lastText() != "----") {
        s.fail(std::string("no \"----\" in answer to the reset key after ") + after);
        return false;
    }
    return true;
}

}  // namespace

bool malformedFloodUnread(Session& s) {
    if (!s.restartWithConsoleUnread()) {
        return false;
    }
    uint64_t shown = s.panel.size();
    // The key is repeated about every 100 ms because a single one could go out before the
    // restarted lock can take it. The first new panel text ends the loop.
    for (auto end = Clock::now() + 30s; s.panel.size() == shown;) {
        if (Clock::now() > end) {
            s.fail("the second lock did not come up");
            return false;
        }
        s.sendKey(Bytes{'r'});
        std::this_thread::sleep_for(100ms);
    }
    // Taken after the start-up loop, so nothing sent there counts in the printed total.
    const uint64_t before = s.sent;
    const auto t0 = Clock::now();
    // Four datagrams a round make 25,000 rounds. The division rounds down: with three entries it
    // would give 33,333 rounds and 99,999 datagrams.
    for (size_t i = 0; i < 100000 / kMalformed.size(); ++i) {
        if (!s.sendAll(kMalformed)) {
            return false;
        }
    }
    if (!s.probe()) {
        return false;
    }
    std::printf("  %llu malformed datagrams in %.1f s, status requests answered\n",
                static_cast<unsigned long long>(s.sent - before), seconds(Clock::now() - t0));
    // Answers to earlier keys may still be under way, and one arriving after the count is read
    // would satisfy the wait below.
    std::this_thread::sleep_for(300ms);
    shown = s.panel.size();
    s.sendKey(Bytes{'r'});
    if (!s.panel.waitForCount(shown + 1, 10s) || s.panel.lastText() != "----") {
        s.fail("no \"----\" in answer to the reset key with the console unread");
        return false;
    }
    std::printf("  reset key answered with \"----\"\n");
    return true;
}

bool bellAndRefusalFloodsUnread(Session& s) {
    uint64_t keysSent = 0;
    const auto t0 = Clock::now();
    for (auto end = t0 + 5s; Clock::now() < end;) {
        for (int i = 0; i < 100; ++i) {
            keysSent += s.sendKey(Bytes{'r'}) ? 1 : 0;
        }
    }
    if (!answersReset(s, "a bell flood") || !s.probe()) {
        return false;
    }
    std::printf(
        "  %llu reset keys in 5 s (bells), then the reset key and status requests "
        "answered\n",
        static_cast<unsigned long long>(keysSent));

    std::vector<Bytes> mixed = kMalformed;
    mixed.push_back({});  // empty: its line on the console only
    uint16_t counter = 0;
    for (const Bytes& message : {support::statusRequest(5), support::buildMessage(0, 99, {}),
                                 support::buildMessage(0, 1, {0x01}), support::platformStatus(1, 1),
                                 support::buildMessage(0, 3, {})}) {
        for (auto& d : support::fragmentMessage(message, 0, 1, counter)) {
            mixed.push_back(d);
        }
    }
    const uint64_t before = s.sent;
    const auto t1 = Clock::now();
    for (int i = 0; i < 10000; ++i) {
        if (!s.sendAll(mixed)) {
            return false;
        }
    }
    if (!s.probe() || !answersReset(s, "a mixed refusal flood")) {
        return false;
    }
    std::printf(
        "  %llu refusals of %zu kinds in %.1f s, then status requests and the reset key "
        "answered\n",
        static_cast<unsigned long long>(s.sent - before), mixed.size(), seconds(Clock::now() - t1));
    return true;
}

}  // namespace flood
