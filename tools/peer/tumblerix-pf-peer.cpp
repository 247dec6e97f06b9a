// A stand-in for the platform (PF) manager behind pdTumblerix: listens where
// the lock sends its ELI messages (127.0.0.1:60001), prints one readable line
// for every datagram, joins multi-datagram messages, answers as a peer PD
// would (its own platform status, once it hears the lock's PD come up, and
// to every status request), and sends what a user asks for, from a prompt or
// from --send options for scripts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json_line.h"
#include "peer_prompt.h"
#include "eli_codec.h"
#include "peer_command.h"
#include "tool_options.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) {
    stopRequested = 1;
}

struct Options {
    uint16_t listenPort = support::kPeerPort;
    uint16_t pdPort = support::kPdPort;
    uint32_t logicalPlatform = 0;
    bool answer = true;
    bool announce = false;
    bool commands = true;
    std::vector<peer::Command> sends;
    double waitSeconds = -1;  // < 0: until quit or a signal
    bool json = false;        // data lines as JSON objects
};

using support::kExitFailed;
using support::kExitNoAnswer;
using support::kExitOk;
constexpr double kMaxWaitSeconds = 86400;
// How long the peer waits for a lock's answer once its input has ended
// without --wait, as long as the panel waits after its last key.
constexpr int kGraceMs = 2000;

const char kHelp[] =
    "commands:\n"
    "  up | down          send this peer's platform status (and keep it)\n"
    "  request            send a status request\n"
    "  unknown [EUID]     send an unknown operation message (EUID 0)\n"
    "  pull [EUID]        send a versioned data pull (EUID 0xFFFFFFFF: all)\n"
    "  big BYTES          send a status request padded by BYTES (0 to 327495), in\n"
    "                     several datagrams when it needs them\n"
    "  raw HEX            send these bytes (hex pairs) as one datagram, as they are\n"
    "  lp N               send as logical platform N from now on\n"
    "  help | quit        (q quits too; numbers in decimal, or hex after 0x)\n";

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: tumblerix-pf-peer [--listen PORT] [--pd-port PORT] [--lp N] [--json]\n"
                 "                         [--announce] [--no-answer] [--no-commands]\n"
                 "                         [--send COMMAND]... [--wait SECONDS]\n"
                 "       tumblerix-pf-peer --help | --version\n"
                 "Stands in for the platform manager that pdTumblerix talks to: prints a line\n"
                 "for every datagram it receives and every message it sends on standard output\n"
                 "(notices and refusals go to standard error), and answers the lock as a peer\n"
                 "PD would.\n"
                 "  --listen PORT     receive on 127.0.0.1:PORT (60001; 0 lets the system choose)\n"
                 "  --pd-port PORT    send to the lock on 127.0.0.1:PORT (60000)\n"
                 "  --lp N            send as logical platform N (0)\n"
                 "  --json            print each line as one JSON object with every field\n"
                 "  --announce        send this peer's status (up) once at start, as a peer PD\n"
                 "                    does, so the two meet whichever starts first\n"
                 "  --no-answer       answer nothing: neither the lock coming up nor its requests\n"
                 "  --no-commands     read no commands from standard input, and serve the lock\n"
                 "                    until interrupted (for a peer in another program's pane)\n"
                 "  --send COMMAND    send COMMAND (one of those below) at start, in order; every\n"
                 "                    one is checked before anything is sent\n"
                 "  --wait SECONDS    exit after SECONDS (0 to %g); with --send, serve the lock\n"
                 "                    that long\n"
                 "Without --send it reads commands from standard input: at a terminal the\n"
                 "prompt edits lines and keeps a history, and Ctrl-D or quit ends it; from a\n"
                 "pipe or a file it ends at the end of the input once the lock has answered\n"
                 "(waiting %d seconds at most, or until --wait passes). After --send without\n"
                 "--wait it ends the same way.\n"
                 "Exit status: 0 done, and the lock answered; 1 cannot listen, or a --send\n"
                 "could not be sent; 2 a bad command line or --send command; 3 no lock\n"
                 "answered: nothing arrived, or a status request went unanswered.\n%s",
                 kMaxWaitSeconds, kGraceMs / 1000, kHelp);
}

// Where the peer's lines go: what it received and sent is its data, on
// standard output (one JSON object a line with --json); banners, refusals
// of commands and other notices go to standard error, marked "peer: ".
class Peer {
  public:
    explicit Peer(const Options& o) : opt_(o), lp_(o.logicalPlatform) {}

    bool open() {
        socket_.emplace(opt_.listenPort);
        if (!socket_->ok()) {
            std::fprintf(stderr, "tumblerix-pf-peer: cannot listen on 127.0.0.1:%u: %s\n",
                         opt_.listenPort, std::strerror(errno));
            return false;
        }
        notice("listening on 127.0.0.1:%u, sending to 127.0.0.1:%u as logical platform %u",
               socket_->port(), opt_.pdPort, lp_);
        return true;
    }

    int fd() const { return socket_->fd(); }

    void receiveOne() {
        support::Bytes d;
        if (!socket_->receive(d, std::chrono::milliseconds(0))) {
            return;
        }
        heard_ = true;
        std::string line = "<- " + std::to_string(d.size()) + " bytes";
        support::JsonLine json;
        json.add("direction", "in").add("bytes", static_cast<unsigned long long>(d.size()));
        if (auto f = support::parseFragmentHeader(d)) {
            line += std::string(" ") + support::partName(f->part) + " plid " +
                    std::to_string(f->plid) + " chid " + std::to_string(f->chid) + " counter " +
                    std::to_string(f->counter);
            json.add("part", support::partName(f->part))
                .add("plid", static_cast<unsigned long long>(f->plid))
                .add("chid", static_cast<unsigned long long>(f->chid))
                .add("counter", static_cast<unsigned long long>(f->counter));
        }
        auto r = reassembler_.add(d);
        if (!r.note.empty()) {
            line += " " + r.note;
            json.add("note", r.note);
        }
        if (r.message) {
            line += " | " + support::describeMessage(*r.message);
            json.addRaw("message", messageJson(*r.message));
        }
        data(line, json);
        if (r.message) {
            react(*r.message);
        }
    }

    // Does one command (its errors are printed); false when it asks to quit.
    bool command(const std::string& text) {
        std::string error;
        auto c = peer::parseCommand(text, error);
        if (!c) {
            notice("%s", error.c_str());
            return true;
        }
        return run(*c);
    }

    // Does one command that has been read; false when it asks to quit.
    bool run(const peer::Command& c) {
        using Kind = peer::Command::Kind;
        switch (c.kind) {
            case Kind::Nothing:
                break;
            case Kind::Quit:
                return false;
            case Kind::Help:
                // What the user asked for: with the data, unless that is JSON.
                for (const char* line = kHelp; *line != '\0';) {
                    const char* end = std::strchr(line, '\n');
                    out(std::string(line, static_cast<size_t>(end - line)),
                        opt_.json ? stderr : stdout);
                    line = end + 1;
                }
                break;
            case Kind::Up:
            case Kind::Down:
                status_ = c.kind == Kind::Up ? 1 : 0;
                send(support::platformStatus(lp_, status_),
                     std::string("platform status ") + (status_ == 1 ? "up" : "down"));
                break;
            case Kind::Request:
                if (send(support::statusRequest(lp_), "status request")) {
                    ++unanswered_;
                }
                break;
            case Kind::Unknown:
                send(support::unknownOperation(lp_, c.number), "unknown operation");
                break;
            case Kind::Pull:
                send(support::versionedDataPull(lp_, c.number), "versioned data pull");
                break;
            case Kind::Big:
                if (send(support::statusRequest(lp_, c.padding), "padded status request")) {
                    ++unanswered_;
                }
                break;
            case Kind::Raw:
                if (sendDatagram(c.datagram)) {
                    support::JsonLine json;
                    json.add("direction", "out")
                        .add("what", "raw datagram")
                        .add("bytes", static_cast<unsigned long long>(c.datagram.size()))
                        .add("hex", support::toHex(c.datagram, c.datagram.size()));
                    data("-> raw datagram " + support::toHex(c.datagram), json);
                }
                break;
            case Kind::Lp:
                lp_ = c.number;
                notice("sending as logical platform %u from now on", lp_);
                break;
        }
        return true;
    }

    // Whether a send has failed since the start.
    bool sendFailed() const { return sendFailed_; }

    // Whether a lock has answered: something arrived, and every status
    // request sent has had a status message since.
    bool answered() const { return heard_ && unanswered_ == 0; }

    // Where the lines go: above the prompt when there is one.
    void setPrompt(peer::Prompt* prompt) { prompt_ = prompt; }

    template <typename... Args>
    void notice(const char* fmt, Args... args) {
        int n = std::snprintf(nullptr, 0, fmt, args...);
        std::string line(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
        std::snprintf(&line[0], line.size(), fmt, args...);
        line.pop_back();
        out("peer: " + line, stderr);
    }

  private:
    void out(const std::string& line, FILE* to) {
        if (prompt_ != nullptr) {
            prompt_->print(line, to);
        } else {
            std::fprintf(to, "%s\n", line.c_str());
            std::fflush(to);
        }
    }

    void data(const std::string& line, const support::JsonLine& json) {
        out(opt_.json ? json.text() : line, stdout);
    }

    // Every field of an ELI message: its header, the platform message's own
    // fields where the payload holds them, and the readable line.
    static std::string messageJson(const support::Bytes& m) {
        using U = unsigned long long;
        support::JsonLine json;
        json.add("bytes", static_cast<U>(m.size()));
        if (auto h = support::parseEliHeader(m)) {
            json.add("mark", static_cast<U>(h->mark))
                .add("version", static_cast<U>(h->version))
                .add("domain", static_cast<U>(h->domain))
                .add("lp", static_cast<U>(h->logicalPlatform))
                .add("id", static_cast<U>(h->id))
                .add("payloadSize", static_cast<U>(h->payloadSize))
                .add("sequence", static_cast<U>(h->sequenceNumber));
            const uint8_t* payload = m.data() + support::kEliHeaderSize;
            size_t have = std::min<size_t>(m.size() - support::kEliHeaderSize, h->payloadSize);
            if (h->domain == 2 && h->id == support::kPlatformStatus && have >= 8) {
                json.add("status", static_cast<U>(support::getU32(payload)))
                    .add("deploymentId", static_cast<U>(support::getU32(payload + 4)));
            } else if (h->domain == 2 &&
                       (h->id == support::kUnknownOperation ||
                        h->id == support::kVersionedDataPull) &&
                       have >= 4) {
                json.add("euid", static_cast<U>(support::getU32(payload)));
            }
        }
        json.add("text", support::describeMessage(m));
        return json.text();
    }

    bool sendDatagram(const support::Bytes& d) {
        if (!socket_->sendTo(opt_.pdPort, d)) {
            notice("send failed: %s", std::strerror(errno));
            sendFailed_ = true;
            return false;
        }
        return true;
    }

    bool send(const support::Bytes& message, const std::string& what) {
        auto datagrams =
            support::fragmentMessage(message, static_cast<uint8_t>(lp_ & 0x0F), 1, counter_);
        for (auto& d : datagrams) {
            if (!sendDatagram(d)) {
                return false;
            }
        }
        char line[96];
        std::snprintf(line, sizeof line, "-> %s in %zu datagram%s | ", what.c_str(),
                      datagrams.size(), datagrams.size() == 1 ? "" : "s");
        support::JsonLine json;
        json.add("direction", "out")
            .add("what", what)
            .add("datagrams", static_cast<unsigned long long>(datagrams.size()))
            .addRaw("message", messageJson(message));
        data(line + support::describeMessage(message), json);
        return true;
    }

    // What a peer PD does on a complete message: take note of the sender's
    // status, announce its own when the sender comes up, answer requests.
    void react(const support::Bytes& m) {
        auto h = support::parseEliHeader(m);
        if (!h || h->mark != 0xEC0A || h->domain != 2) {
            return;
        }
        if (h->id == support::kPlatformStatus) {
            unanswered_ = 0;  // the lock's status: the answer to every request so far
        }
        if (!opt_.answer) {
            return;
        }
        if (h->id == support::kPlatformStatus && m.size() >= support::kEliHeaderSize + 4) {
            uint32_t status = support::getU32(&m[support::kEliHeaderSize]);
            uint32_t before = known_.count(h->logicalPlatform) ? known_[h->logicalPlatform] : 0;
            known_[h->logicalPlatform] = status;
            if (status == 1 && before != 1) {
                send(support::platformStatus(lp_, status_),
                     "answer: PD " + std::to_string(h->logicalPlatform) + " is up, our status");
            }
        } else if (h->id == support::kStatusRequest) {
            send(support::platformStatus(lp_, status_), "answer to the status request");
        }
    }

    Options opt_;
    peer::Prompt* prompt_ = nullptr;
    bool sendFailed_ = false;
    bool heard_ = false;
    int unanswered_ = 0;  // status requests sent and not yet answered
    std::optional<support::UdpEndpoint> socket_;
    uint32_t lp_;
    uint32_t status_ = 1;
    uint16_t counter_ = 0;
    std::map<uint32_t, uint32_t> known_;
    support::Reassembler reassembler_;
};

// The peer's options, read into `o`. Every --send command is read here, so
// a bad one stops the peer before it sends anything.
std::vector<support::Option> peerOptions(Options& o) {
    auto port = [](const char* what, uint64_t min, uint16_t& into) {
        return [what, min, &into](const std::string& value, std::string& error) {
            auto n = support::parseWholeNumber(value, what, min, 65535, "(a UDP port)", error);
            into = n ? static_cast<uint16_t>(*n) : into;
            return n.has_value();
        };
    };
    auto flag = [](bool& into, bool to) {
        return [&into, to](const std::string&, std::string&) {
            into = to;
            return true;
        };
    };
    return {
        {"listen", true, port("--listen", 0, o.listenPort)},
        {"pd-port", true, port("--pd-port", 1, o.pdPort)},
        {"lp", true,
         [&o](const std::string& value, std::string& error) {
             auto lp = support::parseWholeNumber(value, "--lp", 0, 0xFFFFFFFF, "", error);
             o.logicalPlatform = lp ? static_cast<uint32_t>(*lp) : o.logicalPlatform;
             return lp.has_value();
         }},
        {"announce", false, flag(o.announce, true)},
        {"json", false, flag(o.json, true)},
        {"no-answer", false, flag(o.answer, false)},
        {"no-commands", false, flag(o.commands, false)},
        {"send", true,
         [&o](const std::string& value, std::string& error) {
             std::string why;
             auto c = peer::parseCommand(value, why);
             if (c && c->kind == peer::Command::Kind::Nothing) {
                 error = "--send needs a command, for example --send request (try --help)";
                 return false;
             }
             if (!c) {
                 error = "--send \"" + value + "\": " + why;
                 return false;
             }
             o.sends.push_back(*c);
             return true;
         },
         "needs a command, for example --send request (try --help)"},
        {"wait", true,
         [&o](const std::string& value, std::string& error) {
             auto seconds = support::parseSeconds(value, "--wait", kMaxWaitSeconds, error);
             o.waitSeconds = seconds ? *seconds : o.waitSeconds;
             return seconds.has_value();
         }},
    };
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (auto status =
            support::handleCommandLine("tumblerix-pf-peer", argc, argv, peerOptions(opt), usage)) {
        return *status;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    Peer p(opt);
    if (!p.open()) {
        return kExitFailed;
    }
    using Clock = std::chrono::steady_clock;
    auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(opt.waitSeconds * 1000));
    if (opt.announce) {
        p.command("up");
    }
    for (auto& c : opt.sends) {
        if (!p.run(c)) {
            return p.sendFailed() ? kExitFailed : p.answered() ? kExitOk : kExitNoAnswer;
        }
    }
    if (p.sendFailed() && !opt.sends.empty()) {
        return kExitFailed;
    }
    // Commands come from a terminal for a session of its own (scripts that
    // run there give --send or --wait), from a pipe or a file unless --send
    // gives them.
    bool terminal = isatty(STDIN_FILENO);
    bool readCommands = opt.commands && opt.sends.empty() && (!terminal || opt.waitSeconds < 0);
    terminal = terminal && readCommands;
    // Once the input has ended (the last --send done without --wait, or the
    // end of a pipe or a file), the peer ends as soon as a lock has answered,
    // or after a grace, or at --wait.
    std::optional<Clock::time_point> inputEnded;
    if (!opt.sends.empty() && opt.waitSeconds < 0) {
        inputEnded = Clock::now();
    }
    auto ending = [&] { return p.answered() ? kExitOk : kExitNoAnswer; };
    if (terminal) {
        p.notice("%s", "type help for the commands");
    }
    std::unique_ptr<peer::Prompt> prompt;
    if (readCommands) {
        prompt = std::make_unique<peer::Prompt>(terminal);
        p.setPrompt(prompt.get());
    }
    std::vector<std::string> lines;
    while (!stopRequested) {
        auto now = Clock::now();
        if (inputEnded && p.answered()) {
            break;
        }
        auto until = opt.waitSeconds >= 0 ? std::optional<Clock::time_point>(deadline)
                     : inputEnded         ? std::optional<Clock::time_point>(
                                        *inputEnded + std::chrono::milliseconds(kGraceMs))
                                  : std::nullopt;
        int slice = 1000;
        if (until) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now);
            if (left.count() <= 0) {
                break;
            }
            slice = static_cast<int>(left.count() < 1000 ? left.count() : 1000);
        }
        pollfd fds[2] = {{p.fd(), POLLIN, 0},
                         {readCommands ? prompt->descriptor() : -1, POLLIN, 0}};
        int ready = poll(fds, 2, slice);
        if (ready <= 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            p.receiveOne();
        }
        if (fds[1].revents & POLLNVAL) {
            readCommands = false;  // no standard input at all: nothing more to read
            inputEnded = Clock::now();
        } else if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            lines.clear();
            bool more = prompt->read(lines);
            for (const std::string& line : lines) {
                if (!p.command(line)) {
                    return ending();
                }
            }
            if (!more) {
                // At a terminal the user has ended the session; from a pipe
                // or a file the commands are done, and the answers awaited.
                if (terminal) {
                    return ending();
                }
                readCommands = false;
                inputEnded = Clock::now();
            }
        }
    }
    return ending();
}
