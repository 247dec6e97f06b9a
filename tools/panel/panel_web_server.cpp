// The web view's HTTP server (cpp-httplib) and the loop without a terminal.
#include "panel_web_server.h"

#include <httplib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "panel_web_assets.h"
#include "printable.h"

namespace panel {

namespace {

// Threads serving requests: each open page holds one for its event stream
// and the browser may keep a few connections open besides.
constexpr size_t kServerThreads = 16;
// Event streams served at once; the threads left take keys and pages.
constexpr int kMaxStreams = 8;
// A stream with nothing new sends a comment this often, so that a page gone
// away is noticed and its thread freed.
constexpr auto kStreamIdle = std::chrono::seconds(2);
constexpr size_t kMaxBody = 1024;

const char kSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const char kRequestHeader[] = "X-Panel-Request";
const char kTokenHeader[] = "X-Panel-Token";

void refuse(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

}  // namespace

struct WebServer::Impl {
    explicit Impl(WebBridge& b) : bridge(b) {}

    WebBridge& bridge;
    httplib::Server server;
    std::thread thread;
    std::string token;
    std::string url;
    std::vector<std::string> hosts;  // the names a page on loopback may use
    std::atomic<int> streams{0};

    bool tokenGiven(const httplib::Request& req) const {
        if (token.empty()) {
            return true;
        }
        std::string given = req.has_header(kTokenHeader) ? req.get_header_value(kTokenHeader)
                                                         : req.get_param_value("token");
        return tokenMatches(token, given);
    }

    // False, with the refusal answered, when `req` may not go further.
    bool allowed(const httplib::Request& req, httplib::Response& res, bool changes) const {
        // On loopback a page must name the panel as itself: a web site whose
        // name was made to point at 127.0.0.1 would otherwise be the page's
        // own origin and could type codes.
        if (!hosts.empty() &&
            std::find(hosts.begin(), hosts.end(), req.get_header_value("Host")) == hosts.end()) {
            refuse(res, 403,
                   "Refused: this panel answers only as " + hosts.front() +
                       " (the page was asked for as \"" +
                       support::printable(req.get_header_value("Host"), '?') + "\").");
            return false;
        }
        if (!tokenGiven(req)) {
            refuse(res, 403,
                   "Refused: this panel listens beyond loopback and needs its token. Open the "
                   "address tumblerix-panel printed when it started (it ends in ?token=...).");
            return false;
        }
        if (changes && !req.has_header(kRequestHeader)) {
            refuse(res, 403,
                   std::string("Refused: a key must come from the panel's page (the ") +
                       kRequestHeader + " header is missing).");
            return false;
        }
        return true;
    }

    void routes() {
        server.set_default_headers({
            {"Content-Security-Policy", kSecurityPolicy},
            {"X-Content-Type-Options", "nosniff"},
            {"Referrer-Policy", "no-referrer"},
            {"Cache-Control", "no-store"},
        });
        server.set_payload_max_length(kMaxBody);
        server.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
            if (allowed(req, res, false)) {
                const WebAsset* page = webAsset("/");
                res.set_content(page->body, page->type);
            }
        });
        // The script and the style hold nothing of the session: no token.
        server.Get(R"(/[a-z\-]+\.(js|css))",
                   [](const httplib::Request& req, httplib::Response& res) {
                       const WebAsset* a = webAsset(req.path);
                       if (a == nullptr) {
                           refuse(res, 404, "Not found: " + req.path);
                           return;
                       }
                       res.set_content(a->body, a->type);
                   });
        server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
            if (!allowed(req, res, false)) {
                return;
            }
            if (streams.fetch_add(1) >= kMaxStreams) {
                streams.fetch_sub(1);
                refuse(res, 503,
                       "Too many pages are open on this panel (at most " +
                           std::to_string(kMaxStreams) + "); close one and load again.");
                return;
            }
            auto seen = std::make_shared<WebCursor>(bridge.cursor());
            res.set_chunked_content_provider(
                "text/event-stream",
                [this, seen](size_t, httplib::DataSink& sink) {
                    std::string events;
                    // The panel is ending: the stream is cut rather than
                    // ended in form (the page says the panel is gone either
                    // way), which also keeps the library's lazily made
                    // end-of-stream marker off several threads at once.
                    if (!bridge.waitForEvents(*seen, events, kStreamIdle)) {
                        return false;
                    }
                    if (events.empty()) {
                        events = ": idle\n\n";
                    }
                    return sink.is_writable() && sink.write(events.data(), events.size());
                },
                [this](bool) { streams.fetch_sub(1); });
        });
        server.Post("/key", [this](const httplib::Request& req, httplib::Response& res) {
            if (!allowed(req, res, true)) {
                return;
            }
            std::string keys;
            std::string error;
            if (!webKeys(req.body, keys, error)) {
                refuse(res, 400, "Refused: " + error);
                return;
            }
            bridge.request({WebRequest::Kind::Keys, keys});
            res.status = 202;
            res.set_content("queued\n", "text/plain; charset=utf-8");
        });
        server.Post("/restart", [this](const httplib::Request& req, httplib::Response& res) {
            if (!allowed(req, res, true)) {
                return;
            }
            bridge.request({WebRequest::Kind::StartAgain, ""});
            res.status = 202;
            res.set_content("starting again\n", "text/plain; charset=utf-8");
        });
    }
};

WebServer::WebServer(WebBridge& bridge) : impl_(std::make_unique<Impl>(bridge)) {}

WebServer::~WebServer() {
    stop();
}

bool WebServer::start(const WebAddress& address, const std::string& token, std::string& error) {
    Impl& s = *impl_;
    s.token = token;
    s.server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    s.server.set_keep_alive_timeout(2);
    s.routes();
    int port = address.port;
    if (port == 0) {
        port = s.server.bind_to_any_port(address.host);
    } else if (!s.server.bind_to_port(address.host, port)) {
        port = -1;
    }
    if (port <= 0) {
        error = "cannot listen on " + address.host + ":" + std::to_string(address.port) +
                " for the web view (is the port taken?)";
        return false;
    }
    std::string portText = std::to_string(port);
    s.url = "http://" + address.host + ":" + portText + "/";
    if (token.empty()) {
        s.hosts = {address.host + ":" + portText, "localhost:" + portText};
    }
    if (!token.empty()) {
        s.url += "?token=" + token;
    }
    s.thread = std::thread([&s] { s.server.listen_after_bind(); });
    return true;
}

std::string WebServer::url() const {
    return impl_->url;
}

void WebServer::stop() {
    Impl& s = *impl_;
    s.bridge.close();
    if (s.thread.joinable()) {
        s.server.stop();
        s.thread.join();
    }
}

int runWeb(PanelLink& link, Programs& programs, const std::string& title, WebBridge& web) {
    RunningSession run(programs);
    PanelSession& session = run.session;
    catchStopSignals();

    session.note("web view: " + web.address());
    publishToWeb(web, session, {}, title, SessionClock::now());
    while (!stopRequested()) {
        std::vector<pollfd> waits = {{web.wakeDescriptor(), POLLIN, 0},
                                     {link.descriptor(), POLLIN, 0}};
        for (auto& p : programs) {
            waits.push_back({p->descriptor(), POLLIN, 0});
        }
        poll(waits.data(), waits.size(), run.msToWait(SessionClock::now()));

        takeWebRequests(web, session, programs, run.senders, SessionClock::now());
        std::vector<ReceivedText> texts = run.turn(link, programs, waits, 2);
        publishToWeb(web, session, texts, title, SessionClock::now());
    }
    return 0;
}

}  // namespace panel
