// The web view's HTTP server and the panel's loop without a terminal.
//
// The server serves the page and its assets (built into the program), a
// stream of Server-Sent Events per page (the display texts in order, then
// the session's state), and takes keys and "start again" by POST. Its
// threads touch only the WebBridge (see panel_web.h).
//
// Beyond loopback every page load, event stream and request needs the token
// (as ?token= or the X-Panel-Token header); requests that change anything
// also need the X-Panel-Request header, which a page of another site cannot
// send without the server's consent, so such a page cannot type codes into
// a panel on loopback either. These checks are made on the request's head
// alone: a refused request has none of its body read.
//
// One event-driven thread serves every connection, so idle, slow and
// streaming clients cost a descriptor and a bounded buffer each, never a
// thread. Every connection is held to WebLimits below; the panel raises its
// own soft limit of open descriptors to fit them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "panel_link.h"
#include "panel_turn.h"
#include "panel_web.h"

namespace panel {

// What one client may cost the panel. The limits per client count each
// address beyond this host; the local processes (127.0.0.0/8, any of which
// a local process may send from) share the overall limits.
struct WebLimits {
    unsigned connections = 2048;      // open at once, all clients together
    unsigned perClient = 64;          // open at once from one address
    size_t connectionMemory = 16384;  // a request's line and headers, with the reply's buffer
    size_t body = 1024;               // a request's body, however it is sent
    std::chrono::milliseconds requestTime{10000};  // to send a whole request
    unsigned streams = 512;                        // event streams, all pages together
    unsigned streamsPerClient = 32;                // event streams from one address
};

class WebServer {
  public:
    explicit WebServer(WebBridge& bridge, const WebLimits& limits = WebLimits());
    ~WebServer();  // stops
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Listens on `address` (port 0: a free one) and serves from a thread
    // of its own; with a non-empty `token` every page and request needs it.
    // False with `error` set when the address cannot be bound.
    bool start(const WebAddress& address, const std::string& token, std::string& error);
    // The address to open, the token included.
    std::string url() const;
    // The connections the server may hold at once (the limit, lowered to
    // fit the descriptors the system allows this process).
    unsigned connectionLimit() const;
    // Closes the bridge's streams and the server; waits for its threads.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The panel's loop with the web view only: until SIGINT, SIGTERM or SIGHUP.
// Returns the exit status.
int runWeb(PanelLink& link, Programs& programs, const std::string& title, WebBridge& web);

}  // namespace panel
