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
// a panel on loopback either.
#pragma once

#include <memory>
#include <string>

#include "panel_link.h"
#include "panel_turn.h"
#include "panel_web.h"

namespace panel {

class WebServer {
  public:
    explicit WebServer(WebBridge& bridge);
    ~WebServer();  // stops
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Listens on `address` (port 0: a free one) and serves from a thread
    // of its own; with a non-empty `token` every page and request needs it.
    // False with `error` set when the address cannot be bound.
    bool start(const WebAddress& address, const std::string& token, std::string& error);
    // The address to open, the token included.
    std::string url() const;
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
