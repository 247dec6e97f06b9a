// One lock under flood, its listeners and the paced senders.
#include "flood_session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "eli_codec.h"

namespace flood {

using namespace std::chrono_literals;

namespace {

// Runs one lock process and carries everything sent to it, received from it and measured on it.
// setUp() checks the sockets, starts the lock, waits for its signs of life and takes the probe;
// after that sendAll() feeds the ELI port and adds up an estimate of the receive buffer used in
// window_. When a window is full, drainedTo() polls the lock's queue before more is sent, while
// probe() confirms handling and starts a new window. Failures from any step collect in one list
// through fail().
constexpr size_t kWindowBytes = 192 * 1024;
constexpr size_t kDatagramOverhead = 1024;  // what the kernel charges a datagram beyond its bytes

}  // namespace

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

support::RecorderOptions listening(std::vector<std::string> marks) {
    support::RecorderOptions o;
    o.countOnly = true;
    o.marks = std::move(marks);
    o.receiveBufferBytes = kListenerBuffer;
    return o;
}

// Only a reference to the options is kept, so the caller's Options must outlive the session. The
// console reader is chosen here, before setUp() starts the process.
Session::Session(const Options& o) : options(o), traffic(o.seed) {
    lock.consoleInBackground();
}

bool Session::setUp() {
    // The listeners must be bound before the lock starts, as the two status messages awaited below
    // are counted by the peer's listener.
    if (!eli_.ok() || !keySender.ok() || !monitor.ok() || !peer.ok() || !panel.ok()) {
        fail("cannot bind the peer (60001), monitoring (60421) or display (9001) port");
        return false;
    }
    if (!lock.start(options.program)) {
        fail("cannot start " + options.program);
        return false;
    }
    if (!monitor.waitForMark(kRunningLine, 60s) || !peer.waitForCount(2, 10s)) {
        fail("the lock did not come up (RUNNING and two status messages)");
        return false;
    }
    return probe();
}

bool Session::restartWithConsoleUnread() {
    lock.kill();
    // The summary is copied after the kill and before the console is switched to the pipe, so it
    // belongs to the first lock; console() returns this copy from now on.
    readConsole_ = lock.console();
    restarted_ = true;
    lock.consoleToPipe();  // and never read
    // Lets lockRuns() report the end of the new process too.
    endReported_ = false;
    if (!lock.start(options.program)) {
        fail("cannot start " + options.program);
        return false;
    }
    return true;
}

// Waits until the lock's socket holds at most `bytes`.
bool Session::drainedTo(uint64_t bytes, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (support::udpReceiveQueue(support::kPdPort).value_or(0) > bytes) {
        if (Clock::now() > end || !lockRuns()) {
            fail("the lock stopped taking datagrams");
            return false;
        }
        std::this_thread::sleep_for(200us);
    }
    return true;
}

bool Session::probe() {
    // Whatever was in flight is settled by the probe, so the estimate starts again from zero.
    window_ = 0;
    const support::HandledProbe slot{kProbePlatform, kProbeChannel};
    const support::Handled outcome = support::awaitHandled(eli_, peer, slot, &lock, &probes_);
    if (outcome != support::Handled::yes) {
        lockRuns();  // says how it ended, when it has
        fail(support::describe(outcome));
        return false;
    }
    return true;
}

bool Session::sendAll(const std::vector<support::Bytes>& datagrams) {
    for (const auto& d : datagrams) {
        if (!eli_.sendTo(support::kPdPort, d)) {
            fail(std::string("send failed: ") + std::strerror(errno));
            return false;
        }
        ++sent;
        sentBytes += d.size();
        // A large datagram takes up to twice its size in the receive buffer.
        window_ += d.size() <= 4096 ? d.size() + kDatagramOverhead : 2 * d.size();
        if (window_ >= kWindowBytes) {
            // Two windows in flight at most: the one before this must be
            // taken before the next one goes.
            if (!drainedTo(kWindowBytes, 30s)) {
                return false;
            }
            window_ = 0;
        }
    }
    return true;
}

void Session::sendStatusRequest() {
    uint16_t counter = 0;
    eli_.sendTo(support::kPdPort,
                support::fragmentMessage(support::statusRequest(0), kProbePlatform, kProbeChannel,
                                         counter)[0]);
}

bool Session::sendKey(const support::Bytes& key) {
    return keySender.sendTo(support::kKeyPort, key);
}

bool Session::lockRuns() {
    if (lock.running()) {
        return true;
    }
    // Stays unreported while the reason is still empty, so a later call can print it.
    if (!endReported_ && !lock.endedHow().empty()) {
        endReported_ = true;
        std::fprintf(stderr, "the lock ended: %s\n", lock.endedHow().c_str());
    }
    return false;
}

double Session::residentMiB() const {
    const long kib = lock.residentKiB();
    // The negative value means no reading and must not be scaled; callers get exactly -1.
    return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0;
}

double Session::peakMiB() const {
    const long kib = lock.peakResidentKiB();
    return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0;
}

void Session::fail(const std::string& why) {
    failures_.push_back(why);
    std::printf("FAILED: %s\n", why.c_str());
}

bool Session::timeLeft() {
    // start_ is set when the session is constructed, so the time the lock takes to come up counts
    // against the limit.
    if (Clock::now() - start_ > std::chrono::seconds(options.maxSeconds)) {
        fail("the run took longer than " + std::to_string(options.maxSeconds) + " s");
        return false;
    }
    return true;
}

support::ConsoleSummary Session::console() {
    return restarted_ ? readConsole_ : lock.console();
}

void Session::printTotals() {
    std::printf("datagrams by kind:\n");
    // These are cases, not datagrams: one case may send several, and the empty datagrams of the
    // first round belong to no kind. A kind never drawn has no entry and is not printed.
    for (const auto& k : kinds) {
        std::printf("  %-36s %llu cases\n", kindName(k.first),
                    static_cast<unsigned long long>(k.second));
    }
    std::printf(
        "totals: %llu ELI datagrams (%.0f MiB), %llu probes (%llu lost), %llu answers to the "
        "peer, %llu console lines, %llu monitoring lines, %.0f s\n",
        static_cast<unsigned long long>(sent), static_cast<double>(sentBytes) / kMiB,
        static_cast<unsigned long long>(probes_.sent),
        static_cast<unsigned long long>(probes_.lost), static_cast<unsigned long long>(peer.size()),
        static_cast<unsigned long long>(console().lines),
        static_cast<unsigned long long>(monitor.size()), seconds(Clock::now() - start_));
}

}  // namespace flood
