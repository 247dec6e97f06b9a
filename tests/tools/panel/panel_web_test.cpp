// The web view's session side without a server or browser: where it may
// listen, the token, the keys a page may send, the state it is sent, and
// the bridge between the loop and the server's threads (run under
// ThreadSanitizer by make test-tsan).
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <thread>
#include <vector>

#include "panel_web.h"

namespace {

using namespace std::chrono_literals;
using panel::WebBridge;
using panel::WebRequest;

TEST(WebAddress, ReadsAddressAndPortAndRefusesTheRest) {
    struct Row {
        const char* text;
        const char* host;  // nullptr: refused
        uint16_t port;
    };
    for (const Row& r : std::vector<Row>{
             {"127.0.0.1:8080", "127.0.0.1", 8080},
             {":9090", "127.0.0.1", 9090},
             {"localhost", "127.0.0.1", panel::kDefaultWebPort},
             {"0.0.0.0:0", "0.0.0.0", 0},
             {"1.2.3:80", nullptr, 0},
             {"127.0.0.1:65536", nullptr, 0},
             {"127.0.0.1:", nullptr, 0},
             {"127.0.0.1:8x", nullptr, 0},
             {"127.0.0.1:-1", nullptr, 0},
         }) {
        SCOPED_TRACE(r.text);
        panel::WebAddress a;
        std::string error;
        // The return value must agree with whether the row names a host, so one loop covers both
        // accepted and refused rows.
        ASSERT_EQ(panel::parseWebAddress(r.text, a, error), r.host != nullptr) << error;
        if (r.host != nullptr) {
            EXPECT_EQ(a.host, r.host);
            EXPECT_EQ(a.port, r.port);
        } else {
            // Comparing rfind with 0 checks for a prefix: the message must begin with the option's
            // name, not merely contain it.
            EXPECT_EQ(error.rfind("--web: ", 0), 0u) << error;
        }
    }
    EXPECT_TRUE(panel::isLoopbackAddress("127.0.0.1"));
    EXPECT_TRUE(panel::isLoopbackAddress("127.200.0.9"));
    EXPECT_FALSE(panel::isLoopbackAddress("0.0.0.0"));
    EXPECT_FALSE(panel::isLoopbackAddress("128.0.0.1"));
    EXPECT_FALSE(panel::isLoopbackAddress("10.0.0.127"));
}

TEST(WebToken, IsRandomHexAndMatchesOnlyItself) {
    std::string error;
    std::string a = panel::newToken(error);
    std::string b = panel::newToken(error);
    // 32 hex digits carry 128 bits. This has to be an ASSERT, because back() and substr() below
    // need a token that is not empty.
    ASSERT_EQ(a.size(), 32u) << error;
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
    EXPECT_TRUE(panel::tokenMatches(a, a));
    std::string flipped = a;
    // The flipped token has the right length and differs in its last digit only, so a comparison
    // that stops early would let it through.
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    for (const std::string& given :
         {std::string(), a.substr(0, 31), a + "0", flipped, std::string(32, '\0')}) {
        EXPECT_FALSE(panel::tokenMatches(a, given)) << given;
    }
    EXPECT_FALSE(panel::tokenMatches("", ""));  // no token is never a match
}

TEST(WebKeys, TakesOnlyKeypadKeysAndAtMostARequestsWorth) {
    std::string keys;
    std::string error;
    // Lower-case l and r are accepted too, and come back as typed rather than folded to capitals.
    EXPECT_TRUE(panel::webKeys("0123456789LRlr", keys, error));
    EXPECT_EQ(keys, "0123456789LRlr");
    struct Row {
        std::string body;
        const char* says;
    };
    // An unprintable byte is named as '?' in the error, so the message never repeats a raw control
    // character from the request.
    for (const Row& r : std::vector<Row>{
             {"", "no key given"},
             {"12x", "'x' is not a key of the keypad"},
             {std::string("1\x01", 2), "'?' is not a key"},
             {std::string(panel::kMaxKeysPerRequest + 1, '1'), "too many keys"},
         }) {
        EXPECT_FALSE(panel::webKeys(r.body, keys, error));
        EXPECT_NE(error.find(r.says), std::string::npos) << error;
    }
    // The limit itself is still allowed; the table above refused one key more.
    EXPECT_TRUE(panel::webKeys(std::string(panel::kMaxKeysPerRequest, '1'), keys, error));
}

TEST(WebState, EveryTextIsPlainEscapedJson) {
    panel::PanelSession s({"pdTumblerix"}, -1);
    auto t0 = panel::SessionClock::now();
    // The explicit length of 6 counts <, b, >, the quote, X and the control byte, which has to
    // come out as '?'.
    s.textReceived(std::string("<b>\"X\x01", 6), t0, "12:00:00.000");
    s.consoleOutput(0, "a \"quoted\" <i>line</i>\n", t0);
    std::string json = panel::sessionJson(s, "title \\ <script>", t0);
    // In these raw literals a backslash is a real character of the JSON. Quotes and backslashes
    // are escaped, but angle brackets pass unchanged, so whoever displays a text must insert it as
    // text and not as markup.
    EXPECT_NE(json.find(R"("display":"<b>\"X?")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("title":"title \\ <script>")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("text":"a \"quoted\" <i>line</i>")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("recent":[{"time":"12:00:00.000","text":"<b>\"X?"}])"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("door":"open")"), std::string::npos) << json;
}

// A session with no programs and the bridge its page's requests come through.
class WebRequests : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test polls the wake
    // descriptor of a bridge that did not open.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(bridge.open(error)) << error;
    }
    panel::PanelSession s{{"pdTumblerix"}, -1};
    panel::Programs none;
    panel::LockSenders senders;
    WebBridge bridge;
    // Every call gets this one instant or an offset from it, so pacing is checked by arithmetic
    // and no test has to sleep.
    const panel::SessionTime t0 = panel::SessionClock::now();
};

TEST_F(WebRequests, KeysJoinTheSessionsPacedQueueAndStartAgainWaitsForAnEnd) {
    bridge.request({WebRequest::Kind::Keys, "12"});
    bridge.request({WebRequest::Kind::StartAgain, ""});
    pollfd wake{bridge.wakeDescriptor(), POLLIN, 0};
    // The zero timeout makes poll report only what is already true: request() itself must have
    // made the descriptor readable, before the loop does anything.
    ASSERT_EQ(poll(&wake, 1, 0), 1);  // the loop is woken
    panel::takeWebRequests(bridge, s, none, senders, t0);
    // Taking the requests has to clear the wake-up as well, or a loop polling this descriptor
    // would spin without work.
    EXPECT_EQ(poll(&wake, 1, 0), 0);  // and not again for the same requests
    EXPECT_EQ(s.keysQueued(), 2u);
    ASSERT_EQ(s.keyDue(t0), '1');
    // Reporting '1' as sent at t0 starts the pause before the next key: '2' is held back at 39 ms
    // and due at 40 ms.
    s.keySent('1', true, t0);
    EXPECT_FALSE(s.keyDue(t0 + 39ms));  // the terminal's pace
    EXPECT_EQ(s.keyDue(t0 + 40ms), '2');
    EXPECT_EQ(s.status(t0).text, "Nothing has ended: the session runs as it is.");
}

// A page is told how many of its keys the session took, never more than
// it has room for, and none while the session cannot take keys.
TEST_F(WebRequests, KeysAreTakenOnlyAsFarAsTheSessionHasRoom) {
    // This leaves room for exactly ten keys: with the limit of 4096 it types 4086. Adding 10 to i,
    // instead of subtracting it from the limit, keeps the unsigned arithmetic from wrapping.
    for (size_t i = 0; i + 10 < panel::kMaxPendingKeys; ++i) {
        s.typeKey('1', t0);
    }
    // The bridge answers pages from what was last published, so a change in the session counts for
    // requestKeys only after another publish.
    panel::publishToWeb(bridge, s, {}, "t", t0);
    EXPECT_EQ(bridge.requestKeys("1234").taken, 4u);
    EXPECT_EQ(bridge.requestKeys("1234").taken, 4u);
    panel::publishToWeb(bridge, s, {}, "t", t0);  // the 8 not yet taken still count
    // Ten places less 4 and 4 leave 2, so a request for 64 keys is taken in part and not refused
    // as a whole.
    EXPECT_EQ(bridge.requestKeys(std::string(64, '5')).taken, 2u);
    panel::KeysTaken refused = bridge.requestKeys("6");
    EXPECT_EQ(refused.taken, 0u);
    EXPECT_TRUE(refused.full);
    EXPECT_EQ(refused.why, "4096 keys already wait to be sent to the lock");
    panel::takeWebRequests(bridge, s, none, senders, t0);
    // 4086 typed keys and the 4 + 4 + 2 promised to pages make 4096.
    EXPECT_EQ(s.keysQueued(), panel::kMaxPendingKeys);  // every key told taken was kept

    s.setVisible(false);  // the terminal beside the page cannot show the session
    panel::publishToWeb(bridge, s, {}, "t", t0);
    refused = bridge.requestKeys("1");
    EXPECT_EQ(refused.taken, 0u);
    // The full flag separates a queue without room from a session that takes no keys at all; here
    // the reason is the screen.
    EXPECT_FALSE(refused.full);
    EXPECT_NE(refused.why.find("too small"), std::string::npos) << refused.why;
    s.setVisible(true);

    s.programEnded(0, "pdTumblerix ended by signal 9", t0);
    panel::publishToWeb(bridge, s, {}, "t", t0);
    refused = bridge.requestKeys("1");
    EXPECT_EQ(refused.taken, 0u);
    EXPECT_FALSE(refused.full);
    EXPECT_NE(refused.why.find("the lock has ended"), std::string::npos) << refused.why;
}

// Reads what is new for this page without waiting. The cursor moves on with each call, and an
// empty string means nothing new; waitForEvents still returns true then, since false is kept for a
// closed bridge.
std::string drain(WebBridge& bridge, panel::WebCursor& seen) {
    std::string events;
    EXPECT_TRUE(bridge.waitForEvents(seen, events, 0ms));
    return events;
}

TEST(WebBridgeEvents, ANewPageGetsTheStateThenEachTextInOrderWithItsState) {
    WebBridge bridge;
    bridge.publish({{"---1", "12:00:00.000"}}, "{\"n\":1}");
    // The cursor starts behind the texts already published, so "---1" is skipped. It still used up
    // serial 1, which is why the next texts are 2 and 3.
    panel::WebCursor page = bridge.cursor();
    EXPECT_EQ(drain(bridge, page), "event: state\ndata: {\"n\":1}\n\n");  // no earlier text
    EXPECT_EQ(drain(bridge, page), "");
    bridge.publish({}, "{\"n\":1}");  // the same state is not sent again
    EXPECT_EQ(drain(bridge, page), "");
    bridge.publish({{"--12", "12:00:00.040"}, {"-123", "12:00:00.080"}}, "{\"n\":2}");
    // Each event is an event line, a data line and a blank line, as server-sent events require.
    // The texts come before the state that results from them.
    EXPECT_EQ(drain(bridge, page),
              "event: text\ndata: {\"serial\":2,\"time\":\"12:00:00.040\",\"text\":\"--12\"}\n\n"
              "event: text\ndata: {\"serial\":3,\"time\":\"12:00:00.080\",\"text\":\"-123\"}\n\n"
              "event: state\ndata: {\"n\":2}\n\n");
    // A text equal to the last still reaches the page: the lock sent it again.
    bridge.publish({{"-123", "12:00:00.120"}}, "{\"n\":2}");
    EXPECT_NE(drain(bridge, page).find("\"serial\":4"), std::string::npos);
}

TEST(WebBridgeThreads, KeysFromManyThreadsArriveWholeAndInEachThreadsOrder) {
    WebBridge bridge;
    std::string error;
    ASSERT_TRUE(bridge.open(error)) << error;
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> pages;
    for (int t = 0; t < kThreads; ++t) {
        pages.emplace_back([&bridge, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each request is two characters, the thread's digit and a running digit: thread 2
                // sends "23" for i = 13. The receiver can so sort by thread and check the order.
                bridge.request({WebRequest::Kind::Keys,
                                std::string(1, char('0' + t)) + std::to_string(i % 10)});
            }
        });
    }
    // A page waiting for events while the loop publishes.
    std::thread watcher([&bridge] {
        panel::WebCursor seen = bridge.cursor();
        std::string events;
        // A timeout still returns true, so this loop ends only when the bridge is closed.
        while (bridge.waitForEvents(seen, events, 1s)) {
        }
    });
    std::vector<std::string> byThread(kThreads);
    int taken = 0;
    // The cap on turns lets a lost request end in the failed count below instead of an endless
    // loop.
    for (int turn = 0; taken < kThreads * kEach && turn < 100000; ++turn) {
        for (const WebRequest& r : bridge.takeRequests()) {
            byThread[static_cast<size_t>(r.keys[0] - '0')] += r.keys[1];
            ++taken;
        }
        bridge.publish({{"---" + std::to_string(turn % 10), "12:00:00.000"}},
                       "{\"turn\":" + std::to_string(turn) + "}");
    }
    // All threads are joined before the next ASSERT, which may return early: destroying a
    // std::thread that is still joinable terminates the program.
    for (auto& p : pages) {
        p.join();
    }
    bridge.close();  // wakes the watcher for good
    watcher.join();
    ASSERT_EQ(taken, kThreads * kEach);
    std::string expected;
    for (int i = 0; i < kEach; ++i) {
        expected += char('0' + i % 10);
    }
    for (const std::string& keys : byThread) {
        EXPECT_EQ(keys, expected);
    }
    panel::WebCursor late = bridge.cursor();
    std::string events;
    EXPECT_FALSE(bridge.waitForEvents(late, events, 1s));  // closed: no wait
}

}  // namespace
