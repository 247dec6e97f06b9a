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

#include "peer_prompt.h"
#include "pf_peer_protocol.h"
#include "tool_options.h"
#include "udp_endpoint.h"

namespace {

// Set by the handler and tested once per pass of main's loop, which then leaves with the normal
// exit status.
volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) {
    stopRequested = 1;
}

// The values here hold unless an option replaces them. The readers made by peerOptions write
// straight into this object, and Peer takes a copy, so it must be completely filled before the
// Peer is built.
struct Options {
    uint16_t listenPort = 60001;
    uint16_t pdPort = 60000;
    uint32_t logicalPlatform = 0;
    bool answer = true;
    bool announce = false;
    bool commands = true;
    std::vector<peer::Command> sends;
    double waitSeconds = -1;  // < 0: until quit or a signal
};

using tools::kExitFailed;
using tools::kExitOk;
// The usage text prints this with %g, which shows six significant digits: 86400 appears as it is,
// but a limit of 1000000 would read 1e+06.
constexpr double kMaxWaitSeconds = 86400;

// Every line, the last one included, must end in a newline: the help command cuts the text at
// newlines and does not test for a missing one. The usage text prints the same string whole.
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
                 "usage: tumblerix-pf-peer [--listen PORT] [--pd-port PORT] [--lp N]\n"
                 "                         [--announce] [--no-answer] [--no-commands]\n"
                 "                         [--send COMMAND]... [--wait SECONDS]\n"
                 "       tumblerix-pf-peer --help | --version\n"
                 "Stands in for the platform manager that pdTumblerix talks to: prints a line\n"
                 "for every datagram it receives and every message it sends, and answers the\n"
                 "lock as a peer PD would.\n"
                 "  --listen PORT     receive on 127.0.0.1:PORT (60001; 0 lets the system choose)\n"
                 "  --pd-port PORT    send to the lock on 127.0.0.1:PORT (60000)\n"
                 "  --lp N            send as logical platform N (0)\n"
                 "  --announce        send this peer's status (up) once at start, as a peer PD\n"
                 "                    does, so the two meet whichever starts first\n"
                 "  --no-answer       answer nothing: neither the lock coming up nor its requests\n"
                 "  --no-commands     read no commands from standard input (for a peer that runs\n"
                 "                    in another program's pane)\n"
                 "  --send COMMAND    send COMMAND (one of those below) at start, in order; every\n"
                 "                    one is checked before anything is sent\n"
                 "  --wait SECONDS    run SECONDS (0 to %g), then exit\n"
                 "Without --send or --wait it reads commands from standard input. With a\n"
                 "terminal the prompt edits lines and keeps a history; Ctrl-D or quit ends it.\n"
                 "Exit status: 0 done (quit, interrupted, or --wait passed); 1 cannot listen,\n"
                 "or a --send could not be sent; 2 a bad command line or --send command.\n%s",
                 kMaxWaitSeconds, kHelp);
}

// Holds one side of the conversation with the lock. A datagram goes through receiveOne to the
// reassembler, and a completed message on to react, which may answer; a typed line goes through
// command to run. Both ways meet in send, so they share the platform number, the status and the
// counter. There is no locking: main calls everything from one loop. open must succeed before
// anything is received or sent, because the socket does not exist until then.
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
        // Asks the socket for its port instead of the options, since with --listen 0 the system
        // has chosen it.
        log("listening on 127.0.0.1:%u, sending to 127.0.0.1:%u as logical platform %u",
            socket_->port(), opt_.pdPort, lp_);
        return true;
    }

    int fd() const { return socket_->fd(); }

    // Meant to be called when poll has reported data; the zero timeout keeps it from holding up
    // the loop if there is none after all. The line is built piece by piece, so a datagram without
    // a readable fragment header still shows its size.
    void receiveOne() {
        peer::Bytes d;
        if (!socket_->receive(d, std::chrono::milliseconds(0))) {
            return;
        }
        std::string line = "<- " + std::to_string(d.size()) + " bytes";
        if (auto f = peer::parseFragmentHeader(d)) {
            line += std::string(" ") + peer::partName(f->part) + " plid " +
                    std::to_string(f->plid) + " chid " + std::to_string(f->chid) + " counter " +
                    std::to_string(f->counter);
        }
        // Datagrams whose header could not be read are handed over too; whatever the reassembler
        // notes about them joins the same line.
        auto r = reassembler_.add(d);
        if (!r.note.empty()) {
            line += " " + r.note;
        }
        if (r.message) {
            line += " | " + peer::describeMessage(*r.message);
        }
        log("%s", line.c_str());
        // After the log call, so that an answer is printed below the message that caused it.
        if (r.message) {
            react(*r.message);
        }
    }

    // Does one command (its errors are printed); false when it asks to quit.
    bool command(const std::string& text) {
        std::string error;
        auto c = peer::parseCommand(text, error);
        // A mistyped command is reported and counts as done; returning false here would end the
        // session.
        if (!c) {
            log("%s", error.c_str());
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
                // Nothing is closed here; the caller sees false and leaves main.
                return false;
            case Kind::Help:
                // Handed out one line at a time because the prompt prints by the line, and through
                // out rather than log, so the lines carry no "peer: " in front.
                for (const char* line = kHelp; *line != '\0';) {
                    const char* end = std::strchr(line, '\n');
                    out(std::string(line, static_cast<size_t>(end - line)));
                    line = end + 1;
                }
                break;
            case Kind::Up:
            case Kind::Down:
                // Remembered beyond this message: react puts the same value in its later answers,
                // so after "down" a status request is answered with 0 until "up" is given.
                status_ = c.kind == Kind::Up ? 1 : 0;
                send(peer::platformStatus(lp_, status_),
                     std::string("platform status ") + (status_ == 1 ? "up" : "down"));
                break;
            case Kind::Request:
                send(peer::statusRequest(lp_), "status request");
                break;
            case Kind::Unknown:
                send(peer::unknownOperation(lp_, c.number), "unknown operation");
                break;
            case Kind::Pull:
                send(peer::versionedDataPull(lp_, c.number), "versioned data pull");
                break;
            case Kind::Big:
                send(peer::statusRequest(lp_, c.padding), "padded status request");
                break;
            case Kind::Raw:
                // Skips fragmentMessage, so the bytes go out with no header added and counter_
                // plays no part.
                if (sendDatagram(c.datagram)) {
                    log("-> raw datagram %s", peer::toHex(c.datagram).c_str());
                }
                break;
            case Kind::Lp:
                // Replaces the number given by --lp for messages sent from here on, answers
                // included; opt_ keeps the old one.
                lp_ = c.number;
                log("sending as logical platform %u from now on", lp_);
                break;
        }
        return true;
    }

    // Whether a send has failed since the start.
    bool sendFailed() const { return sendFailed_; }

    // Where the lines go: above the prompt when there is one.
    void setPrompt(peer::Prompt* prompt) { prompt_ = prompt; }

  private:
    // With a prompt on the screen, writing to stdout directly would run into the line being
    // edited, so the prompt prints the text itself. Without one, the flush lets a reader on a pipe
    // see each line at once.
    void out(const std::string& line) {
        if (prompt_ != nullptr) {
            prompt_->print(line);
        } else {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    }

    // Formats twice: the first call only measures, the second writes. For "up" the measure is 2,
    // the string gets 3 characters to hold the closing zero byte, and pop_back leaves 2. The
    // arguments go to snprintf as they are, so strings must be passed as c_str().
    template <typename... Args>
    void log(const char* fmt, Args... args) {
        // A negative result means the format failed; the length is then taken as 0 and an empty
        // line is printed.
        int n = std::snprintf(nullptr, 0, fmt, args...);
        std::string line(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
        std::snprintf(&line[0], line.size(), fmt, args...);
        line.pop_back();
        out("peer: " + line);
    }

    // Every datagram leaves through here, so sendFailed_ records a failure of any kind of send. It
    // is never cleared, and main turns it into the exit status after the --send commands.
    bool sendDatagram(const peer::Bytes& d) {
        if (!socket_->sendTo(opt_.pdPort, d)) {
            log("send failed: %s", std::strerror(errno));
            sendFailed_ = true;
            return false;
        }
        return true;
    }

    // The fragment header has room for the low four bits of the platform number, while the message
    // was built with all of it: platform 18 (0x12) is passed on here as 2.
    void send(const peer::Bytes& message, const std::string& what) {
        auto datagrams =
            peer::fragmentMessage(message, static_cast<uint8_t>(lp_ & 0x0F), 1, counter_);
        for (auto& d : datagrams) {
            // Gives up at the first failure, since the receiver could not join a message with a
            // part missing. The line that reports the send is then not printed.
            if (!sendDatagram(d)) {
                return;
            }
        }
        log("-> %s in %zu datagram%s | %s", what.c_str(), datagrams.size(),
            datagrams.size() == 1 ? "" : "s", peer::describeMessage(message).c_str());
    }

    // What a peer PD does on a complete message: take note of the sender's
    // status, announce its own when the sender comes up, answer requests.
    void react(const peer::Bytes& m) {
        // With --no-answer this returns before known_ is touched, so no statuses are recorded
        // either. Messages with another mark or domain have already been printed by receiveOne and
        // are otherwise ignored.
        auto h = peer::parseEliHeader(m);
        if (!h || h->mark != 0xEC0A || h->domain != 2 || !opt_.answer) {
            return;
        }
        // The length test comes before the read: the status is the four bytes right after the
        // header, and a shorter message would be read past its end.
        if (h->id == peer::kPlatformStatus && m.size() >= peer::kEliHeaderSize + 4) {
            uint32_t status = peer::getU32(&m[peer::kEliHeaderSize]);
            // A platform not heard from before counts as 0, so its first status of 1 is a change.
            // Testing with count first also keeps the lookup from adding an entry.
            uint32_t before = known_.count(h->logicalPlatform) ? known_[h->logicalPlatform] : 0;
            known_[h->logicalPlatform] = status;
            // Answers the change to 1, not each status of 1: for 1, 1, 0, 1 it answers the first
            // and the last. The answer is itself a platform status, so two peers that answered
            // each one would keep each other busy without end.
            if (status == 1 && before != 1) {
                send(peer::platformStatus(lp_, status_),
                     "answer: PD " + std::to_string(h->logicalPlatform) + " is up, our status");
            }
        } else if (h->id == peer::kStatusRequest) {
            send(peer::platformStatus(lp_, status_), "answer to the status request");
        }
    }

    Options opt_;
    // Not owned; main holds the prompt. Null means that lines go to stdout.
    peer::Prompt* prompt_ = nullptr;
    bool sendFailed_ = false;
    // Empty until open, so that a port that cannot be bound is reported there and not in the
    // constructor.
    std::optional<test::UdpEndpoint> socket_;
    uint32_t lp_;
    uint32_t status_ = 1;
    uint16_t counter_ = 0;
    // The last status heard from each logical platform, by its number.
    std::map<uint32_t, uint32_t> known_;
    // Kept between calls of receiveOne, because the parts of one message arrive in separate
    // datagrams.
    peer::Reassembler reassembler_;
};

// The peer's options, read into `o`. Every --send command is read here, so
// a bad one stops the peer before it sends anything.
std::vector<tools::Option> peerOptions(Options& o) {
    // Makes a reader for one port option. `what` and `min` are copied because they end with this
    // call, while `into` refers to a field of `o`; so `o` must outlive the returned list. The
    // lowest port differs: 0 is fine for listening, where the system then chooses, but is no port
    // to send to.
    auto port = [](const char* what, uint64_t min, uint16_t& into) {
        return [what, min, &into](const std::string& value, std::string& error) {
            auto n = tools::parseWholeNumber(value, what, min, 65535, "(a UDP port)", error);
            // A refused value leaves the default in place. The cast loses nothing, as 65535 is the
            // upper limit.
            into = n ? static_cast<uint16_t>(*n) : into;
            return n.has_value();
        };
    };
    // Serves switches in both directions: --announce stores true, --no-answer stores false.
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
             // The limit is the largest 32-bit number, so the cast below cannot cut the value.
             auto lp = tools::parseWholeNumber(value, "--lp", 0, 0xFFFFFFFF, "", error);
             o.logicalPlatform = lp ? static_cast<uint32_t>(*lp) : o.logicalPlatform;
             return lp.has_value();
         }},
        {"announce", false, flag(o.announce, true)},
        {"no-answer", false, flag(o.answer, false)},
        {"no-commands", false, flag(o.commands, false)},
        {"send", true,
         [&o](const std::string& value, std::string& error) {
             std::string why;
             auto c = peer::parseCommand(value, why);
             // A text with no command in it is parsed without error, which is harmless at the
             // prompt but pointless as an option, so here it is refused.
             if (c && c->kind == peer::Command::Kind::Nothing) {
                 error = "--send needs a command, for example --send request (try --help)";
                 return false;
             }
             if (!c) {
                 // Quotes the command, because several --send options may be given and the reason
                 // alone would not tell which one is bad.
                 error = "--send \"" + value + "\": " + why;
                 return false;
             }
             o.sends.push_back(*c);
             return true;
         },
         "needs a command, for example --send request (try --help)"},
        {"wait", true,
         [&o](const std::string& value, std::string& error) {
             auto seconds = tools::parseSeconds(value, "--wait", kMaxWaitSeconds, error);
             o.waitSeconds = seconds ? *seconds : o.waitSeconds;
             return seconds.has_value();
         }},
    };
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    // A returned status means the run is over, for a bad command line or a request such as --help;
    // no value means carry on with `opt` filled in.
    if (auto status =
            tools::handleCommandLine("tumblerix-pf-peer", argc, argv, peerOptions(opt), usage)) {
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
    // Comes before the --send commands, so the peer's status is the first thing the lock hears. It
    // takes the same path as a typed "up".
    if (opt.announce) {
        p.command("up");
    }
    for (auto& c : opt.sends) {
        // A "quit" among the --send commands ends the run there and the later ones are not sent;
        // the status still tells whether an earlier send failed.
        if (!p.run(c)) {
            return p.sendFailed() ? kExitFailed : kExitOk;
        }
    }
    if (p.sendFailed() && !opt.sends.empty()) {
        return kExitFailed;
    }
    // Scripted runs (--send or --wait) take no commands from standard input.
    bool readCommands = opt.commands && opt.sends.empty() && opt.waitSeconds < 0;
    // Decides more than the greeting: it also tells what the end of the input means further down.
    bool terminal = readCommands && isatty(STDIN_FILENO);
    if (terminal) {
        std::printf("Type help for the commands.\n");
        std::fflush(stdout);
    }
    // Stays null when no commands are read, so each use below depends on readCommands being true.
    std::unique_ptr<peer::Prompt> prompt;
    if (readCommands) {
        prompt = std::make_unique<peer::Prompt>(terminal);
        p.setPrompt(prompt.get());
    }
    using Clock = std::chrono::steady_clock;
    // Taken after the --send commands have gone out, so --wait counts from there. Without --wait
    // the value is not used.
    auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(opt.waitSeconds * 1000));
    std::vector<std::string> lines;
    while (!stopRequested) {
        // Waits are cut to a second so that a signal arriving just before poll is noticed soon.
        // With 2500 ms left and nothing arriving, the waits are about 1000, 1000 and 500 ms.
        int slice = 1000;
        if (opt.waitSeconds >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                break;
            }
            slice = static_cast<int>(left.count() < 1000 ? left.count() : 1000);
        }
        // poll ignores an entry with a negative descriptor and leaves its revents at 0, so the
        // prompt is not touched when there is none. The array is built on each pass because
        // readCommands can turn false during the run.
        pollfd fds[2] = {{p.fd(), POLLIN, 0},
                         {readCommands ? prompt->descriptor() : -1, POLLIN, 0}};
        int ready = poll(fds, 2, slice);
        if (ready <= 0) {
            continue;
        }
        // Takes one datagram per pass; if more are queued, the next poll returns at once.
        if (fds[0].revents & POLLIN) {
            p.receiveOne();
        }
        // A pipe whose writer has closed may report POLLHUP without POLLIN. Without that test the
        // end of the input would go unseen, and poll would return at once again and again.
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            lines.clear();
            // The lines are carried out before `more` is looked at, so commands that arrive
            // together with the end of the input are not lost.
            bool more = prompt->read(lines);
            for (const std::string& line : lines) {
                if (!p.command(line)) {
                    return kExitOk;
                }
            }
            if (!more) {
                // At a terminal the user has ended the session; from a pipe
                // or a file the commands are done, and the lock is still served.
                if (terminal) {
                    return kExitOk;
                }
                // The next pass gives poll -1 in place of the prompt. As commands are read only
                // without --wait, the loop now runs until a signal.
                readCommands = false;
            }
        }
    }
    // Reached by a signal and by the end of --wait alike. Sends that failed during the loop have
    // been printed but do not change the status.
    return kExitOk;
}
