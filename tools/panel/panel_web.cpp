// The web view's session side: addresses, tokens, the page's JSON and the
// bridge between the loop thread and the server's threads.
#include "panel_web.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "json_line.h"
#include "printable.h"
#include "wire_facts.h"

namespace panel {

namespace {

// Unknown breaks out to the shared return, so a value that matches no enumerator also gives
// "unknown" instead of running off the end.
const char* doorName(Door door) {
    switch (door) {
        case Door::Open:
            return "open";
        case Door::Locked:
            return "locked";
        case Door::Unknown:
            break;
    }
    return "unknown";
}

const char* weightName(Status::Weight w) {
    switch (w) {
        case Status::Weight::Strong:
            return "strong";
        case Status::Weight::Alarm:
            return "alarm";
        case Status::Weight::Plain:
            break;
    }
    return "plain";
}

// The items must already be JSON values, since they are joined without quoting or escaping. Two
// items 1 and 2 give [1,2]; an empty vector gives [].
std::string jsonArray(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i > 0 ? "," : "") + items[i];
    }
    return out + "]";
}

}  // namespace

bool parseWebAddress(const std::string& text, WebAddress& out, std::string& error) {
    WebAddress a;
    // Splitting at the last colon leaves an IPv6 text such as "::1" with the host ":", which the
    // IPv4 check below refuses.
    size_t colon = text.rfind(':');
    std::string host = colon == std::string::npos ? text : text.substr(0, colon);
    // inet_pton looks up no names, so "localhost" has to become its number here.
    if (host.empty() || host == "localhost") {
        host = "127.0.0.1";
    }
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
        error = "--web: '" + host + "' is not an IPv4 address (give ADDRESS:PORT, e.g. 127.0.0.1:" +
                std::to_string(kDefaultWebPort) + ")";
        return false;
    }
    a.host = host;
    if (colon != std::string::npos) {
        std::string port = text.substr(colon + 1);
        unsigned long value = 0;
        bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
        if (digits) {
            value = std::stoul(port);
        }
        if (!digits || value > 65535) {
            error = "--web: '" + port + "' is not a port (0 to 65535; 0 picks a free one)";
            return false;
        }
        a.port = static_cast<uint16_t>(value);
    }
    out = a;
    return true;
}

bool isLoopbackAddress(const std::string& host) {
    in_addr parsed{};
    return inet_pton(AF_INET, host.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

std::string newToken(std::string& error) {
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so each pass asks for the
    // remainder and writes it after what has already come.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = std::string("no random token: getrandom: ") + std::strerror(errno);
            return "";
        }
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string token;
    // The high half of each byte goes first, so 0xa7 becomes "a7" and 16 bytes make 32 digits.
    for (unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 0x0f];
    }
    return token;
}

bool tokenMatches(const std::string& expected, const std::string& given) {
    // Every byte of the expected token is compared whatever the given one
    // holds, so the time taken tells nothing of how much of it was right.
    unsigned char differ = expected.size() == given.size() ? 0 : 1;
    // Differences are gathered with OR, so a bit once set stays set. The loop runs over the
    // expected length; a shorter `given` is padded with zeros to stay in range, and a longer one
    // with the right beginning still fails through the length test above.
    for (size_t i = 0; i < expected.size(); ++i) {
        unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        differ |= static_cast<unsigned char>(static_cast<unsigned char>(expected[i]) ^ g);
    }
    // An empty expected token matches nothing, not even an empty given one; a caller that wants no
    // token must decide that before calling.
    return differ == 0 && !expected.empty();
}

bool webKeys(const std::string& body, std::string& keys, std::string& error) {
    if (body.empty()) {
        error = "no key given: send the keys (0-9, L, R) as the request's body";
        return false;
    }
    if (body.size() > kMaxKeysPerRequest) {
        error = "too many keys in one request: at most " + std::to_string(kMaxKeysPerRequest);
        return false;
    }
    // One wrong character refuses the whole body: "12x" yields no keys, and `keys` is left
    // untouched.
    for (char c : body) {
        if (!support::isKeypadKey(c)) {
            error = "'" + support::printable(std::string(1, c), '?') +
                    "' is not a key of the keypad: give 0-9, L (lock), R (reset)";
            return false;
        }
    }
    keys = body;
    return true;
}

std::string sessionJson(const PanelSession& s, const std::string& title, SessionTime now) {
    std::vector<std::string> recent;
    // Walks the session's recent texts backwards, so the page gets them in the reverse of the
    // order the session keeps.
    for (auto it = s.recent().rbegin(); it != s.recent().rend(); ++it) {
        recent.push_back(support::JsonLine()
                             .add("time", it->wallTime)
                             .add("text", support::printable(it->text, '?'))
                             .text());
    }
    const ConsoleLog& log = s.console();
    std::vector<std::string> labels;
    // Labels are added in index order, so position i in the page's array is the label of source i.
    for (size_t i = 0; i < log.sources(); ++i) {
        labels.push_back(support::jsonString(log.label(static_cast<int>(i))));
    }
    std::vector<ConsoleEntry> lines = log.lines();
    // The comparison comes first because the sizes are unsigned and a plain subtraction would
    // wrap. With 250 lines the start is 50; with 30 it is 0.
    size_t from = lines.size() > kWebConsoleLines ? lines.size() - kWebConsoleLines : 0;
    std::vector<std::string> console;
    for (size_t i = from; i < lines.size(); ++i) {
        const ConsoleEntry& e = lines[i];
        console.push_back(support::JsonLine()
                              .add("source", static_cast<long long>(e.source))
                              .add("text", e.text)
                              .add("repeats", static_cast<long long>(e.repeats))
                              .add("bell", e.bell)
                              .text());
    }
    // The status, the pressed key and the seconds left are all asked for with the same `now`, so
    // one object describes one instant.
    Status status = s.status(now);
    std::optional<char> pressed = s.pressedKey(now);
    // The three arrays go in raw because their items are already JSON. WebBridge::publish()
    // compares this text whole to detect a change, so a value that differs on each call would make
    // every turn send a new state.
    return support::JsonLine()
        .add("title", title)
        .add("display", support::printable(s.display(), '?'))
        .add("door", doorName(s.door()))
        .add("locking", s.locking())
        .add("waiting", s.waiting())
        .add("waitLeft", static_cast<long long>(s.waiting() ? s.waitSecondsLeft(now) : 0))
        .add("keysSent", static_cast<long long>(s.keysSent()))
        .add("sendFailures", static_cast<long long>(s.sendFailures()))
        .add("keysQueued", static_cast<unsigned long long>(s.keysQueued()))
        .add("pressed", pressed ? std::string(1, *pressed) : std::string())
        .add("status", status.text)
        .add("weight", weightName(status.weight))
        .add("hasPrograms", s.hasPrograms())
        .add("lockEnded", s.lockEnded())
        .add("someEnded", s.anyProgramEnded())
        .add("endNotice", s.lockEndNotice())
        .add("lastLine", s.lockLastLine())
        .add("panelSource", static_cast<long long>(s.panelSource()))
        .addRaw("labels", jsonArray(labels))
        .addRaw("recent", jsonArray(recent))
        .addRaw("console", jsonArray(console))
        .text();
}

std::string textJson(const ReceivedText& text, uint64_t serial) {
    return support::JsonLine()
        .add("serial", static_cast<unsigned long long>(serial))
        .add("time", text.wallTime)
        .add("text", support::printable(text.text, '?'))
        .text();
}

WebBridge::~WebBridge() {
    // The descriptors stay -1 until open() succeeds, and those are skipped.
    for (int fd : wake_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool WebBridge::open(std::string& error) {
    // Both ends must be non-blocking: takeRequests() reads until the pipe is empty, and a server
    // thread writing to a full pipe must not stall. O_CLOEXEC keeps the ends out of programs the
    // panel executes.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot create the web view's wake-up pipe: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void WebBridge::request(WebRequest r) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Queued before the byte is written: the other way round, the loop could wake, drain the
        // byte, find no request and go back to sleep.
        requests_.push_back(std::move(r));
    }
    // One byte is enough: a full pipe already wakes the loop.
    char wake = 1;
    ssize_t ignored = write(wake_[1], &wake, 1);
    (void)ignored;
}

KeysTaken WebBridge::requestKeys(const std::string& keys) {
    KeysTaken result;
    {
        // Checking the room, reducing it and queueing happen under one lock, so two server threads
        // cannot both be given the same room.
        std::lock_guard<std::mutex> hold(mutex_);
        // `full` stays false here, which lets the server tell a session that takes no keys from a
        // queue that will empty as keys are sent.
        if (!keyRefusal_.empty()) {
            result.why = keyRefusal_;
            return result;
        }
        // Ten keys with room for four queue the first four and leave no room until setKeyRoom() is
        // called again.
        result.taken = std::min(keys.size(), keyRoom_);
        if (result.taken == 0) {
            result.full = true;
            result.why =
                std::to_string(kMaxPendingKeys) + " keys already wait to be sent to the lock";
            return result;
        }
        keyRoom_ -= result.taken;
        requests_.push_back({WebRequest::Kind::Keys, keys.substr(0, result.taken)});
    }
    char wake = 1;
    ssize_t ignored = write(wake_[1], &wake, 1);
    (void)ignored;
    return result;
}

void WebBridge::setKeyRoom(size_t room, const std::string& refusal) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Requests may have arrived since the loop last took them, and the session has not counted
    // their keys yet. With room for 10 and 4 keys waiting here, 6 remain; a start again carries no
    // keys and adds nothing.
    size_t waiting = 0;
    for (const WebRequest& r : requests_) {
        waiting += r.keys.size();
    }
    keyRoom_ = room > waiting ? room - waiting : 0;
    keyRefusal_ = refusal;
}

WebCursor WebBridge::cursor() const {
    std::lock_guard<std::mutex> hold(mutex_);
    // Published states are numbered from 1, so version 0 makes the current one count as new.
    return {lastText_, 0};
}

bool WebBridge::waitForEvents(WebCursor& seen, std::string& events,
                              std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The condition is tested before sleeping, so a zero timeout just collects what is there. The
    // mutex is released during the wait, which lets publish() and close() in.
    changed_.wait_for(hold, timeout, [&] {
        return closed_ || lastText_ > seen.texts || stateVersion_ > seen.state;
    });
    if (closed_) {
        return false;
    }
    // A page that fell too far behind resumes at the oldest text kept: with serial 300 the last,
    // 45 to 300 remain, and a page at 10 continues from 45.
    for (const auto& [serial, json] : texts_) {
        if (serial > seen.texts) {
            events += "event: text\ndata: " + json + "\n\n";
        }
    }
    seen.texts = lastText_;
    // States that were replaced before the page asked are skipped; the newest is sent alone.
    if (stateVersion_ > seen.state) {
        events += "event: state\ndata: " + state_ + "\n\n";
        seen.state = stateVersion_;
    }
    return true;
}

void WebBridge::close() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
    // Called with the mutex released: the server's listener takes the server's own mutex, and its
    // stream reader holds that one while taking this one, so calling it under the lock could
    // deadlock.
    if (listener_) {
        listener_();
    }
}

std::vector<WebRequest> WebBridge::takeRequests() {
    char drain[64];
    // The pipe is drained before the queue is taken. A request arriving in between is taken now
    // and costs one spare wake-up; in the reverse order its byte would be lost and it would wait
    // for the next turn.
    while (read(wake_[0], drain, sizeof drain) > 0) {
    }
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<WebRequest> taken(requests_.begin(), requests_.end());
    requests_.clear();
    return taken;
}

void WebBridge::publish(const std::vector<ReceivedText>& texts, const std::string& stateJson) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const ReceivedText& t : texts) {
            // Serials start at 1, so a cursor at 0 has seen no text.
            ++lastText_;
            texts_.emplace_back(lastText_, textJson(t, lastText_));
            if (texts_.size() > kKeptTexts) {
                texts_.pop_front();
            }
        }
        if (stateJson != state_) {
            state_ = stateJson;
            ++stateVersion_;
        } else if (texts.empty()) {
            // Neither a text nor a changed state: the waiting threads and the listener are left
            // asleep.
            return;
        }
    }
    changed_.notify_all();
    if (listener_) {
        listener_();
    }
}

void takeWebRequests(WebBridge& web, PanelSession& s, Programs& programs, LockSenders& senders,
                     SessionTime now) {
    // Requests are handled in arrival order, so keys queued after a start again are typed once it
    // has been carried out.
    for (const WebRequest& r : web.takeRequests()) {
        switch (r.kind) {
            case WebRequest::Kind::Keys:
                for (char key : r.keys) {
                    s.typeKey(key, now);
                }
                break;
            case WebRequest::Kind::StartAgain:
                // As the terminal's 's': only once something has ended.
                if (s.lockEnded() || s.anyProgramEnded()) {
                    startAgain(s, programs, senders);
                } else {
                    s.hint("Nothing has ended: the session runs as it is.", now);
                }
                break;
        }
    }
}

void publishToWeb(WebBridge& web, const PanelSession& s, const std::vector<ReceivedText>& texts,
                  const std::string& title, SessionTime now) {
    web.publish(texts, sessionJson(s, title, now));
    // An ended lock is reported ahead of a window too small, as enlarging the window would not
    // make keys acceptable.
    if (s.lockEnded()) {
        web.setKeyRoom(0, "the lock has ended; start the session again");
    } else if (!s.visible()) {
        web.setKeyRoom(0, "the terminal panel's window is too small to show the session");
    } else {
        // The inner minimum keeps the unsigned subtraction from wrapping should more keys be
        // queued than the limit. The empty refusal lifts one set on an earlier turn.
        web.setKeyRoom(kMaxPendingKeys - std::min(kMaxPendingKeys, s.keysQueued()), "");
    }
}

}  // namespace panel
