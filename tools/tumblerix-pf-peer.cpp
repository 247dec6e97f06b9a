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
#include <sstream>
#include <string>
#include <vector>

#include "pf_peer_protocol.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) {
    stopRequested = 1;
}

struct Options {
    uint16_t listenPort = 60001;
    uint16_t pdPort = 60000;
    uint32_t logicalPlatform = 0;
    bool answer = true;
    bool announce = false;
    bool commands = true;
    std::vector<std::string> sends;
    double waitSeconds = -1;  // < 0: until quit or a signal
};

const char kHelp[] =
    "commands:\n"
    "  up | down          send this peer's platform status (and keep it)\n"
    "  request            send a status request\n"
    "  unknown [EUID]     send an unknown operation message (EUID 0)\n"
    "  pull [EUID]        send a versioned data pull (EUID 0xFFFFFFFF: all)\n"
    "  big BYTES          send a status request padded to BYTES, in several datagrams\n"
    "  raw HEX            send these bytes as one datagram, as they are\n"
    "  lp N               send as logical platform N from now on\n"
    "  help | quit\n";

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: tumblerix-pf-peer [--listen PORT] [--pd-port PORT] [--lp N]\n"
                 "                         [--announce] [--no-answer] [--no-commands]\n"
                 "                         [--send COMMAND]... [--wait SECONDS]\n"
                 "--announce sends this peer's status (up) once at start, as a peer PD does,\n"
                 "so the two meet whichever starts first. Without --send or --wait it reads\n"
                 "commands from standard input (not with --no-commands, for a peer that runs\n"
                 "in another program's pane).\n%s",
                 kHelp);
}

bool parseNumber(const std::string& text, unsigned long long max, unsigned long long& out) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && out <= max && text[0] != '-';
}

class Peer {
  public:
    explicit Peer(const Options& o) : opt_(o), lp_(o.logicalPlatform) {}
    ~Peer() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    bool open() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(opt_.listenPort);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::fprintf(stderr, "tumblerix-pf-peer: cannot listen on 127.0.0.1:%u: %s\n",
                         opt_.listenPort, std::strerror(errno));
            return false;
        }
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        log("listening on 127.0.0.1:%u, sending to 127.0.0.1:%u as logical platform %u",
            ntohs(a.sin_port), opt_.pdPort, lp_);
        return true;
    }

    int fd() const { return fd_; }

    void receiveOne() {
        peer::Bytes d(65536);
        ssize_t n = recv(fd_, d.data(), d.size(), 0);
        if (n < 0) {
            return;
        }
        d.resize(static_cast<size_t>(n));
        std::string line = "<- " + std::to_string(n) + " bytes";
        if (auto f = peer::parseFragmentHeader(d)) {
            line += std::string(" ") + peer::partName(f->part) + " plid " +
                    std::to_string(f->plid) + " chid " + std::to_string(f->chid) + " counter " +
                    std::to_string(f->counter);
        }
        auto r = reassembler_.add(d);
        if (!r.note.empty()) {
            line += " " + r.note;
        }
        if (r.message) {
            line += " | " + peer::describeMessage(*r.message);
        }
        log("%s", line.c_str());
        if (r.message) {
            react(*r.message);
        }
    }

    // One command; false when it asks to quit.
    bool command(const std::string& text) {
        std::istringstream in(text);
        std::string word, arg;
        in >> word;
        std::getline(in >> std::ws, arg);
        unsigned long long n = 0;
        if (word.empty()) {
            return true;
        } else if (word == "quit" || word == "q") {
            return false;
        } else if (word == "help") {
            std::fputs(kHelp, stdout);
        } else if (word == "up" || word == "down") {
            status_ = word == "up" ? 1 : 0;
            send(peer::platformStatus(lp_, status_), "platform status " + word);
        } else if (word == "request") {
            send(peer::statusRequest(lp_), "status request");
        } else if (word == "unknown" && (arg.empty() || parseNumber(arg, 0xFFFFFFFF, n))) {
            send(peer::unknownOperation(lp_, static_cast<uint32_t>(n)), "unknown operation");
        } else if (word == "pull" && (arg.empty() || parseNumber(arg, 0xFFFFFFFF, n))) {
            uint32_t euid = arg.empty() ? peer::kAllVersionedData : static_cast<uint32_t>(n);
            send(peer::versionedDataPull(lp_, euid), "versioned data pull");
        } else if (word == "big" && parseNumber(arg, 4 * peer::kSlice, n)) {
            send(peer::statusRequest(lp_, n), "padded status request");
        } else if (word == "raw" && peer::parseHex(arg) && !peer::parseHex(arg)->empty()) {
            sendDatagram(*peer::parseHex(arg));
            log("-> raw datagram %s", peer::toHex(*peer::parseHex(arg)).c_str());
        } else if (word == "lp" && parseNumber(arg, 0xFFFFFFFF, n)) {
            lp_ = static_cast<uint32_t>(n);
            log("sending as logical platform %u from now on", lp_);
        } else {
            log("unknown or incomplete command: %s (try help)", text.c_str());
        }
        return true;
    }

  private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    template <typename... Args>
    void log(const char* fmt, Args... args) {
        std::printf("peer: ");
        std::printf(fmt, args...);
        std::printf("\n");
        std::fflush(stdout);
    }

    void sendDatagram(const peer::Bytes& d) {
        sockaddr_in to = loopback(opt_.pdPort);
        if (sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
            log("send failed: %s", std::strerror(errno));
        }
    }

    void send(const peer::Bytes& message, const std::string& what) {
        auto datagrams =
            peer::fragmentMessage(message, static_cast<uint8_t>(lp_ & 0x0F), 1, counter_);
        for (auto& d : datagrams) {
            sendDatagram(d);
        }
        log("-> %s in %zu datagram%s | %s", what.c_str(), datagrams.size(),
            datagrams.size() == 1 ? "" : "s", peer::describeMessage(message).c_str());
    }

    // What a peer PD does on a complete message: take note of the sender's
    // status, announce its own when the sender comes up, answer requests.
    void react(const peer::Bytes& m) {
        auto h = peer::parseEliHeader(m);
        if (!h || h->mark != 0xEC0A || h->domain != 2 || !opt_.answer) {
            return;
        }
        if (h->id == peer::kPlatformStatus && m.size() >= peer::kEliHeaderSize + 4) {
            uint32_t status = peer::getU32(&m[peer::kEliHeaderSize]);
            uint32_t before = known_.count(h->logicalPlatform) ? known_[h->logicalPlatform] : 0;
            known_[h->logicalPlatform] = status;
            if (status == 1 && before != 1) {
                send(peer::platformStatus(lp_, status_),
                     "answer: PD " + std::to_string(h->logicalPlatform) + " is up, our status");
            }
        } else if (h->id == peer::kStatusRequest) {
            send(peer::platformStatus(lp_, status_), "answer to the status request");
        }
    }

    Options opt_;
    int fd_ = -1;
    uint32_t lp_;
    uint32_t status_ = 1;
    uint16_t counter_ = 0;
    std::map<uint32_t, uint32_t> known_;
    peer::Reassembler reassembler_;
};

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool hasValue = i + 1 < argc;
        unsigned long long n = 0;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::exit(0);
        } else if (a == "--no-answer") {
            o.answer = false;
        } else if (a == "--announce") {
            o.announce = true;
        } else if (a == "--no-commands") {
            o.commands = false;
        } else if ((a == "--listen" || a == "--pd-port") && hasValue &&
                   parseNumber(argv[i + 1], 65535, n)) {
            (a == "--listen" ? o.listenPort : o.pdPort) = static_cast<uint16_t>(n);
            ++i;
        } else if (a == "--lp" && hasValue && parseNumber(argv[i + 1], 0xFFFFFFFF, n)) {
            o.logicalPlatform = static_cast<uint32_t>(n);
            ++i;
        } else if (a == "--send" && hasValue) {
            o.sends.push_back(argv[++i]);
        } else if (a == "--wait" && hasValue) {
            char* end = nullptr;
            o.waitSeconds = std::strtod(argv[++i], &end);
            if (*end != '\0' || o.waitSeconds < 0) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parseOptions(argc, argv, opt)) {
        usage(stderr);
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    Peer p(opt);
    if (!p.open()) {
        return 1;
    }
    if (opt.announce && !p.command("up")) {
        return 0;
    }
    for (auto& c : opt.sends) {
        if (!p.command(c)) {
            return 0;
        }
    }
    // Scripted runs (--send or --wait) take no commands from standard input.
    bool readCommands = opt.commands && opt.sends.empty() && opt.waitSeconds < 0;
    if (readCommands && isatty(STDIN_FILENO)) {
        std::printf("Type help for the commands.\n");
        std::fflush(stdout);
    }
    using Clock = std::chrono::steady_clock;
    auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(opt.waitSeconds * 1000));
    std::string pending;
    while (!stopRequested) {
        int slice = 1000;
        if (opt.waitSeconds >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                break;
            }
            slice = static_cast<int>(left.count() < 1000 ? left.count() : 1000);
        }
        pollfd fds[2] = {{p.fd(), POLLIN, 0}, {readCommands ? STDIN_FILENO : -1, POLLIN, 0}};
        int ready = poll(fds, 2, slice);
        if (ready <= 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            p.receiveOne();
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[512];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                readCommands = false;  // end of commands; keep serving the lock
                continue;
            }
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!p.command(line)) {
                    return 0;
                }
            }
        }
    }
    return 0;
}
