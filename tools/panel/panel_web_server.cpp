// The web view's HTTP server (libmicrohttpd, one epoll thread) and the loop
// without a terminal.
//
// Threads: the library's one thread runs every callback below; the watch
// thread closes requests that take too long and wakes idle streams; the
// panel's loop thread wakes streams when it publishes. Impl::mutex guards
// the connections' and streams' records; the bridge's own lock may be taken
// while it is held, never the other way round.
#include "panel_web_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "panel_web_assets.h"
#include "printable.h"

namespace panel {

namespace {

using Clock = std::chrono::steady_clock;

// A stream with nothing new sends a comment this often, so that a page gone
// away is noticed and its connection closed.
constexpr auto kStreamIdle = std::chrono::seconds(2);
// How often the watch thread looks at the requests being read.
constexpr auto kWatchEvery = std::chrono::milliseconds(200);
// Descriptors kept for everything but the server's connections.
constexpr rlim_t kOtherDescriptors = 64;
// The most bytes of an event stream handed to the library at once.
constexpr size_t kStreamBlock = 4096;

const char kSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const char kRequestHeader[] = "X-Panel-Request";
const char kTokenHeader[] = "X-Panel-Token";
const char kPlain[] = "text/plain; charset=utf-8";

void commonHeaders(MHD_Response* r, const char* type) {
    MHD_add_response_header(r, "Content-Type", type);
    MHD_add_response_header(r, "Content-Security-Policy", kSecurityPolicy);
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(r, "Cache-Control", "no-store");
}

MHD_Result answer(MHD_Connection* c, unsigned status, const std::string& body, const char* type,
                  const std::vector<std::pair<const char*, std::string>>& extra = {}) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) {
        return MHD_NO;
    }
    commonHeaders(r, type);
    for (const auto& [name, value] : extra) {
        MHD_add_response_header(r, name, value.c_str());
    }
    MHD_Result queued = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return queued;
}

MHD_Result refuse(MHD_Connection* c, unsigned status, const std::string& text,
                  const std::vector<std::pair<const char*, std::string>>& extra = {}) {
    return answer(c, status, text + "\n", kPlain, extra);
}

const char* header(MHD_Connection* c, const char* name) {
    return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
}

std::string headerText(MHD_Connection* c, const char* name) {
    const char* v = header(c, name);
    return v != nullptr ? v : "";
}

// The IPv4 address (network order) of `a`, 0 when it is not one.
uint32_t ipv4Of(const sockaddr* a) {
    if (a == nullptr || a->sa_family != AF_INET) {
        return 0;
    }
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr;
}

uint32_t clientAddress(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info != nullptr ? ipv4Of(info->client_addr) : 0;
}

// Is `address` (network order) one of this host's own, 127.0.0.0/8? Every
// local process may send from any of them, so counting them one by one
// would only let a local client crowd out the page on 127.0.0.1; they
// share the overall limits instead.
bool fromThisHost(uint32_t address) {
    return (ntohl(address) >> 24) == 127;
}

// Raises this process's soft limit of open descriptors to hold `wanted`
// connections besides the rest; returns how many it can hold.
unsigned fitDescriptors(unsigned wanted) {
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) != 0) {
        return wanted;
    }
    rlim_t need = static_cast<rlim_t>(wanted) + kOtherDescriptors;
    if (l.rlim_cur != RLIM_INFINITY && l.rlim_cur < need) {
        rlimit raised = l;
        raised.rlim_cur = l.rlim_max == RLIM_INFINITY ? need : std::min(need, l.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            l = raised;
        }
    }
    if (l.rlim_cur == RLIM_INFINITY || l.rlim_cur >= need) {
        return wanted;
    }
    return l.rlim_cur > kOtherDescriptors * 2
               ? static_cast<unsigned>(l.rlim_cur - kOtherDescriptors)
               : static_cast<unsigned>(l.rlim_cur / 2);
}

// One connection: while a request is being read on it, since when.
struct Client {
    int fd = -1;
    uint32_t address = 0;
    bool reading = true;
    Clock::time_point since;
};

// A POST whose body is being read.
struct Upload {
    std::string body;
};

}  // namespace

struct WebServer::Impl {
    Impl(WebBridge& b, const WebLimits& l) : bridge(b), limits(l) {}

    // One page's event stream.
    struct Stream {
        Impl* server = nullptr;
        MHD_Connection* connection = nullptr;
        uint32_t client = 0;
        WebCursor seen;
        std::string pending;  // events taken from the bridge, not yet handed on
        size_t sent = 0;      // of `pending`
        bool suspended = false;
        Clock::time_point lastWrite;
    };

    WebBridge& bridge;
    WebLimits limits;
    MHD_Daemon* daemon = nullptr;
    std::string token;
    std::string url;
    std::vector<std::string> hosts;  // the names a page on loopback may use

    std::mutex mutex;  // guards everything below
    std::set<Client*> clients;
    std::map<uint32_t, unsigned> connectionsOf;  // by client address, beyond this host
    std::set<Stream*> streams;
    std::map<uint32_t, unsigned> streamsOf;  // by client address
    bool stopping = false;
    std::condition_variable watchWake;
    std::thread watch;

    // --- checks on a request's head

    bool tokenGiven(MHD_Connection* c) const {
        if (token.empty()) {
            return true;
        }
        const char* given = header(c, kTokenHeader);
        if (given == nullptr) {
            given = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token");
        }
        return tokenMatches(token, given != nullptr ? given : "");
    }

    // The refusal, queued (the library's result of queueing it), or nothing
    // when `c` may go further.
    std::optional<MHD_Result> refused(MHD_Connection* c, bool changes) const {
        // On loopback a page must name the panel as itself: a web site whose
        // name was made to point at 127.0.0.1 would otherwise be the page's
        // own origin and could type codes.
        std::string host = headerText(c, "Host");
        if (!hosts.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
            return refuse(c, 403,
                          "Refused: this panel answers only as " + hosts.front() +
                              " (the page was asked for as \"" + support::printable(host, '?') +
                              "\").");
        }
        if (!tokenGiven(c)) {
            return refuse(
                c, 403,
                "Refused: this panel listens beyond loopback and needs its token. Open the "
                "address tumblerix-panel printed when it started (it ends in ?token=...).");
        }
        if (changes && header(c, kRequestHeader) == nullptr) {
            return refuse(c, 403,
                          std::string("Refused: a key must come from the panel's page (the ") +
                              kRequestHeader + " header is missing).");
        }
        return std::nullopt;
    }

    // --- the connections' records

    Client* clientOf(MHD_Connection* c) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info != nullptr ? static_cast<Client*>(info->socket_context) : nullptr;
    }

    // The request on `c` has been read whole: its time is no longer counted.
    void requestRead(MHD_Connection* c) {
        std::lock_guard<std::mutex> hold(mutex);
        if (Client* client = clientOf(c)) {
            client->reading = false;
        }
    }

    // A new connection from `address` is taken while its client holds
    // fewer than its share. The library accepts and announces connections
    // on its one thread, so the count is never behind.
    static MHD_Result mayConnect(void* cls, const sockaddr* address, socklen_t) {
        Impl& s = *static_cast<Impl*>(cls);
        uint32_t from = ipv4Of(address);
        if (fromThisHost(from)) {
            return MHD_YES;
        }
        std::lock_guard<std::mutex> hold(s.mutex);
        auto it = s.connectionsOf.find(from);
        return it == s.connectionsOf.end() || it->second < s.limits.perClient ? MHD_YES : MHD_NO;
    }

    static void connectionChanged(void* cls, MHD_Connection* c, void** context,
                                  MHD_ConnectionNotificationCode what) {
        Impl& s = *static_cast<Impl*>(cls);
        std::lock_guard<std::mutex> hold(s.mutex);
        if (what == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* client = new Client;
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            client->fd = info != nullptr ? info->connect_fd : -1;
            client->address = clientAddress(c);
            client->since = Clock::now();
            if (!fromThisHost(client->address)) {
                ++s.connectionsOf[client->address];
            }
            s.clients.insert(client);
            *context = client;
            return;
        }
        // Told before the library closes the descriptor: once the record is
        // gone the watch thread never touches it again.
        auto* client = static_cast<Client*>(*context);
        if (client == nullptr) {
            return;
        }
        auto it = s.connectionsOf.find(client->address);
        if (it != s.connectionsOf.end() && --it->second == 0) {
            s.connectionsOf.erase(it);
        }
        s.clients.erase(client);
        delete client;
        *context = nullptr;
    }

    // A request is done: the next one on this connection is timed afresh.
    static void requestDone(void* cls, MHD_Connection* c, void** requestContext,
                            MHD_RequestTerminationCode) {
        Impl& s = *static_cast<Impl*>(cls);
        delete static_cast<Upload*>(*requestContext);
        *requestContext = nullptr;
        std::lock_guard<std::mutex> hold(s.mutex);
        if (Client* client = s.clientOf(c)) {
            client->reading = true;
            client->since = Clock::now();
        }
    }

    // Closes the connections whose request has taken longer than allowed
    // (shutting the socket down: the library then ends the connection
    // itself) and wakes the idle streams; until stop().
    void watchLoop() {
        std::unique_lock<std::mutex> hold(mutex);
        Clock::time_point idleWake = Clock::now();
        while (!stopping) {
            watchWake.wait_for(hold, kWatchEvery);
            Clock::time_point now = Clock::now();
            for (Client* client : clients) {
                if (client->reading && now - client->since > limits.requestTime &&
                    client->fd >= 0) {
                    shutdown(client->fd, SHUT_RDWR);
                    client->reading = false;
                }
            }
            if (now - idleWake >= kStreamIdle) {
                idleWake = now;
                resumeStreams();
            }
        }
    }

    // --- event streams

    // Resumes every stream waiting for news (mutex held).
    void resumeStreams() {
        for (Stream* stream : streams) {
            if (stream->suspended) {
                stream->suspended = false;
                MHD_resume_connection(stream->connection);
            }
        }
    }

    void wakeStreams() {
        std::lock_guard<std::mutex> hold(mutex);
        resumeStreams();
    }

    static ssize_t streamRead(void* cls, uint64_t, char* buffer, size_t max) {
        auto* stream = static_cast<Stream*>(cls);
        Impl& s = *stream->server;
        std::lock_guard<std::mutex> hold(s.mutex);
        if (stream->sent == stream->pending.size()) {
            stream->pending.clear();
            stream->sent = 0;
            // The panel is ending: the stream is ended and the page says the
            // panel is gone.
            if (!s.bridge.waitForEvents(stream->seen, stream->pending,
                                        std::chrono::milliseconds(0))) {
                return MHD_CONTENT_READER_END_OF_STREAM;
            }
            if (stream->pending.empty() && Clock::now() - stream->lastWrite >= kStreamIdle) {
                stream->pending = ": idle\n\n";
            }
            if (stream->pending.empty()) {
                // Nothing to send: off the library's loop until the bridge
                // has news or the idle comment is due.
                stream->suspended = true;
                MHD_suspend_connection(stream->connection);
                return 0;
            }
        }
        size_t n = std::min(max, stream->pending.size() - stream->sent);
        std::memcpy(buffer, stream->pending.data() + stream->sent, n);
        stream->sent += n;
        stream->lastWrite = Clock::now();
        return static_cast<ssize_t>(n);
    }

    static void streamGone(void* cls) {
        auto* stream = static_cast<Stream*>(cls);
        Impl& s = *stream->server;
        {
            std::lock_guard<std::mutex> hold(s.mutex);
            s.streams.erase(stream);
            auto it = s.streamsOf.find(stream->client);
            if (it != s.streamsOf.end() && --it->second == 0) {
                s.streamsOf.erase(it);
            }
        }
        delete stream;
    }

    MHD_Result openStream(MHD_Connection* c) {
        uint32_t client = clientAddress(c);
        auto* stream = new Stream;
        {
            std::lock_guard<std::mutex> hold(mutex);
            bool counted = !fromThisHost(client);
            if (streams.size() >= limits.streams ||
                (counted && streamsOf[client] >= limits.streamsPerClient)) {
                if (counted && streamsOf[client] == 0) {
                    streamsOf.erase(client);
                }
                delete stream;
                return refuse(c, 503,
                              "Too many pages are open on this panel (at most " +
                                  std::to_string(limits.streams) + ", " +
                                  std::to_string(limits.streamsPerClient) +
                                  " from one address); close one and load again.");
            }
            if (counted) {
                ++streamsOf[client];
            }
            stream->server = this;
            stream->connection = c;
            stream->client = client;
            stream->seen = bridge.cursor();
            stream->lastWrite = Clock::now();
            streams.insert(stream);
        }
        MHD_Response* r = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, kStreamBlock, &Impl::streamRead, stream, &Impl::streamGone);
        if (r == nullptr) {
            streamGone(stream);
            return MHD_NO;
        }
        commonHeaders(r, "text/event-stream");
        MHD_Result queued = MHD_queue_response(c, 200, r);
        MHD_destroy_response(r);  // the stream's record goes with the response
        return queued;
    }

    // --- requests

    MHD_Result takeKeys(MHD_Connection* c, const std::string& body) {
        std::string keys;
        std::string error;
        if (!webKeys(body, keys, error)) {
            return refuse(c, 400, "Refused: " + error);
        }
        KeysTaken result = bridge.requestKeys(keys);
        size_t taken = result.taken;
        std::string counted =
            "queued " + std::to_string(taken) + " of " + std::to_string(keys.size()) + " keys";
        if (taken == 0) {
            return refuse(c, result.full ? 429 : 503,
                          "Refused: no key was taken: " + result.why + ".",
                          {{"X-Panel-Keys-Taken", "0"}, {"Retry-After", "1"}});
        }
        std::vector<std::pair<const char*, std::string>> extra = {
            {"X-Panel-Keys-Taken", std::to_string(taken)}};
        if (taken < keys.size()) {
            extra.push_back({"X-Panel-Keys-Refused", std::to_string(keys.size() - taken)});
            counted += "; the other " + std::to_string(keys.size() - taken) +
                       " were not: " + std::to_string(kMaxPendingKeys) +
                       " keys already wait to be sent";
        }
        return answer(c, 202, counted + "\n", kPlain, extra);
    }

    MHD_Result handle(MHD_Connection* c, const std::string& path, const std::string& method,
                      const char* data, size_t* size, void** requestContext) {
        bool get = method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD;
        bool post = method == MHD_HTTP_METHOD_POST;
        auto* upload = static_cast<Upload*>(*requestContext);
        if (upload != nullptr) {
            if (*size > 0) {
                // A body beyond the limit, however it is sent, ends the
                // connection: nothing more of it is read or kept.
                if (upload->body.size() + *size > limits.body) {
                    return MHD_NO;
                }
                upload->body.append(data, *size);
                *size = 0;
                return MHD_YES;
            }
            requestRead(c);
            if (path == "/key") {
                return takeKeys(c, upload->body);
            }
            bridge.request({WebRequest::Kind::StartAgain, ""});
            return answer(c, 202, "starting again\n", kPlain);
        }

        // The head alone has been read. The script and the style hold
        // nothing of the session: no token.
        if (const WebAsset* a = path != "/" ? webAsset(path) : nullptr) {
            if (!get) {
                return refuse(c, 405, "Refused: " + path + " is only read (GET).",
                              {{"Allow", "GET, HEAD"}});
            }
            requestRead(c);
            return answer(c, 200, a->body, a->type);
        }
        bool changes = path == "/key" || path == "/restart";
        if (!changes && path != "/" && path != "/events") {
            return refuse(c, 404, "Not found: " + support::printable(path, '?'));
        }
        if (auto no = refused(c, changes)) {
            return *no;
        }
        if (!changes) {
            if (!get) {
                return refuse(c, 405, "Refused: " + path + " is only read (GET).",
                              {{"Allow", "GET, HEAD"}});
            }
            requestRead(c);
            if (path == "/events") {
                return openStream(c);
            }
            const WebAsset* page = webAsset("/");
            return answer(c, 200, page->body, page->type);
        }
        if (!post) {
            return refuse(c, 405, "Refused: " + path + " takes a POST.", {{"Allow", "POST"}});
        }
        const char* length = header(c, "Content-Length");
        if (length != nullptr && std::strtoull(length, nullptr, 10) > limits.body) {
            return refuse(c, 413,
                          "Refused: a request's body may hold at most " +
                              std::to_string(limits.body) + " bytes.");
        }
        *requestContext = new Upload;
        return MHD_YES;
    }

    static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method,
                             const char*, const char* data, size_t* size, void** requestContext) {
        return static_cast<Impl*>(cls)->handle(c, url, method, data, size, requestContext);
    }
};

WebServer::WebServer(WebBridge& bridge, const WebLimits& limits)
    : impl_(std::make_unique<Impl>(bridge, limits)) {}

WebServer::~WebServer() {
    stop();
}

bool WebServer::start(const WebAddress& address, const std::string& token, std::string& error) {
    Impl& s = *impl_;
    s.token = token;
    s.limits.connections = fitDescriptors(s.limits.connections);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(address.port);
    inet_pton(AF_INET, address.host.c_str(), &at.sin_addr);
    unsigned idle = static_cast<unsigned>(std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::seconds>(s.limits.requestTime).count()));
    s.bridge.setListener([&s] { s.wakeStreams(); });
    s.daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, &Impl::mayConnect, &s,
        &Impl::access, &s, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&at),
        MHD_OPTION_CONNECTION_LIMIT, s.limits.connections, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        s.limits.connectionMemory, MHD_OPTION_CONNECTION_TIMEOUT, idle,
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::connectionChanged, &s, MHD_OPTION_NOTIFY_COMPLETED,
        &Impl::requestDone, &s, MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u, MHD_OPTION_END);
    if (s.daemon == nullptr) {
        s.bridge.setListener(nullptr);
        error = "cannot listen on " + address.host + ":" + std::to_string(address.port) +
                " for the web view (is the port taken?)";
        return false;
    }
    const MHD_DaemonInfo* bound = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT);
    std::string portText = std::to_string(bound != nullptr ? bound->port : address.port);
    s.url = "http://" + address.host + ":" + portText + "/";
    if (token.empty()) {
        s.hosts = {address.host + ":" + portText, "localhost:" + portText};
    } else {
        s.url += "?token=" + token;
    }
    s.watch = std::thread([&s] { s.watchLoop(); });
    return true;
}

std::string WebServer::url() const {
    return impl_->url;
}

unsigned WebServer::connectionLimit() const {
    return impl_->limits.connections;
}

void WebServer::stop() {
    Impl& s = *impl_;
    // Every stream is resumed and, the bridge being closed, ends.
    s.bridge.close();
    if (s.watch.joinable()) {
        {
            std::lock_guard<std::mutex> hold(s.mutex);
            s.stopping = true;
        }
        s.watchWake.notify_all();
        s.watch.join();
    }
    if (s.daemon != nullptr) {
        s.wakeStreams();
        MHD_stop_daemon(s.daemon);
        s.daemon = nullptr;
        s.bridge.setListener(nullptr);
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
