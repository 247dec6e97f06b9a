// The panel's web view, apart from the HTTP server: where it listens, the
// token that guards it beyond loopback, the session as the page reads it
// (JSON), and the bridge between the thread that owns the session and the
// server's threads.
//
// Thread-safety: the session and the programs belong to the panel's loop
// thread alone. The server's threads touch only the WebBridge, whose every
// member is guarded by its one mutex (no other lock is taken while it is
// held). Pages hand requests in (keys, start again); the loop takes them at
// its next turn, wakened through wakeDescriptor(), and puts them to the
// session (keys join its paced queue like the terminal's), then publishes
// the display texts it received and the session's state, which the server's
// threads wait for and send to every page.
//
//   WebBridge bridge;                 // loop thread
//   bridge.open(error);
//   ... poll(bridge.wakeDescriptor()) ...
//   takeWebRequests(bridge, session, programs, senders, now);
//   publishToWeb(bridge, session, texts, title, now);
//
//   bridge.request({WebRequest::Kind::Keys, "12"});   // a server thread
//   WebCursor seen = bridge.cursor();
//   std::string events;
//   bridge.waitForEvents(seen, events, std::chrono::seconds(1));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "panel_session.h"
#include "panel_turn.h"

namespace panel {

// The web view listens here unless told otherwise.
constexpr uint16_t kDefaultWebPort = 8080;
// The most keys one request may carry (a paste goes in several).
constexpr size_t kMaxKeysPerRequest = 64;
// The console lines a page is sent (the newest).
constexpr size_t kWebConsoleLines = 200;

struct WebAddress {
    std::string host;  // dotted IPv4
    uint16_t port = kDefaultWebPort;
};

// Reads "ADDRESS:PORT", "ADDRESS" or ":PORT" (IPv4 or "localhost"; port 0
// picks a free one); false with `error` set to one line saying why.
bool parseWebAddress(const std::string& text, WebAddress& out, std::string& error);

// Is the dotted IPv4 address on loopback (127.0.0.0/8)?
bool isLoopbackAddress(const std::string& host);

// A new random token of 32 hex digits, from the kernel's random source;
// empty with `error` set when it gave none.
std::string newToken(std::string& error);

// Does `given` equal `expected`? Time does not depend on where they differ.
bool tokenMatches(const std::string& expected, const std::string& given);

// The keys of `body` when each is a keypad key and there are at most
// kMaxKeysPerRequest; false with `error` set otherwise.
bool webKeys(const std::string& body, std::string& keys, std::string& error);

// The session as the page draws it: one JSON object. Every text in it is
// plain text for the page to set as text, never markup.
std::string sessionJson(const PanelSession& s, const std::string& title, SessionTime now);

// One display text as the page is told it the moment it came.
std::string textJson(const ReceivedText& text, uint64_t serial);

struct WebRequest {
    enum class Kind { Keys, StartAgain };
    Kind kind = Kind::Keys;
    std::string keys;
};

// How many of a request's keys the session took.
struct KeysTaken {
    size_t taken = 0;
    bool full = false;  // none taken for want of room: again once keys are sent
    std::string why;    // with none taken, why
};

// What a page has been sent so far.
struct WebCursor {
    uint64_t texts = 0;  // serial of the last text sent
    uint64_t state = 0;  // version of the state sent
};

class WebBridge {
  public:
    // The most display texts kept for pages that fall behind.
    static constexpr size_t kKeptTexts = 256;

    WebBridge() = default;
    ~WebBridge();
    WebBridge(const WebBridge&) = delete;
    WebBridge& operator=(const WebBridge&) = delete;

    // Creates the wake-up pipe; false with `error` set when it cannot.
    bool open(std::string& error);
    // The address the pages open, for the views to show (set before the
    // loop starts, read only afterwards).
    void setAddress(const std::string& url) { address_ = url; }
    const std::string& address() const { return address_; }

    // Called, on the thread that publishes or closes, each time there is
    // something new for the pages (set before the server starts).
    void setListener(std::function<void()> changed) { listener_ = std::move(changed); }

    // --- the server's threads
    // Queues a request for the loop and wakes it.
    void request(WebRequest r);
    // Queues as many of `keys` as the session has room for, in order, and
    // wakes the loop.
    KeysTaken requestKeys(const std::string& keys);
    // A new page's cursor: the current state is still to be sent, the texts
    // before it are not.
    WebCursor cursor() const;
    // Waits at most `timeout` for texts or a state newer than `seen`, and
    // appends them to `events` as Server-Sent Events (each text in order,
    // then the state); moves `seen` on. False once the bridge is closed.
    bool waitForEvents(WebCursor& seen, std::string& events, std::chrono::milliseconds timeout);
    // Wakes every waiting thread for good (the panel is ending).
    void close();

    // --- the loop thread
    int wakeDescriptor() const { return wake_[0]; }
    // The requests queued since the last call, in order; drains the pipe.
    std::vector<WebRequest> takeRequests();
    // The display texts the session showed this turn and its state after
    // them, seen by the pages together; a state equal to the last one is
    // not sent again.
    void publish(const std::vector<ReceivedText>& texts, const std::string& stateJson);
    // How many more keys the session takes now (`room`), less those in
    // requests not yet taken; with `refusal` set, it takes none and that
    // says why.
    void setKeyRoom(size_t room, const std::string& refusal);

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<WebRequest> requests_;
    std::deque<std::pair<uint64_t, std::string>> texts_;  // serial, JSON
    uint64_t lastText_ = 0;
    std::string state_;
    uint64_t stateVersion_ = 0;
    bool closed_ = false;
    size_t keyRoom_ = kMaxPendingKeys;
    std::string keyRefusal_;
    int wake_[2] = {-1, -1};
    std::string address_;
    std::function<void()> listener_;
};

// Puts the pages' requests to the session: keys to its paced queue, a
// start again to the programs.
void takeWebRequests(WebBridge& web, PanelSession& s, Programs& programs, LockSenders& senders,
                     SessionTime now);

// Tells the pages the texts received this turn and the session's state,
// and the server how many keys the session still takes.
void publishToWeb(WebBridge& web, const PanelSession& s, const std::vector<ReceivedText>& texts,
                  const std::string& title, SessionTime now);

}  // namespace panel
