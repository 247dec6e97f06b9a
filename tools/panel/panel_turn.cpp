// The panel's loop turn, shared by its views.
#include "panel_turn.h"

#include <ctime>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace panel {

namespace {

// Carries out the work of one loop turn between the session, the link to the lock and the started
// programs. RunningSession::turn() sends the key that is due, hands over the waiting display
// texts, reads the consoles after the caller's poll and then ends expired states. startAgain() and
// sendCommand() act on the same session when the user asks. This flag is the only state shared
// with the signal handler, and the loop reads it through stopRequested().
volatile std::sig_atomic_t stopSignalled = 0;

void onStopSignal(int) {
    stopSignalled = 1;
}

// labelsOf() fills `peer` through its reference, so it has to run before the session is built.
// Being a function lets RunningSession do this in its initializer list.
PanelSession sessionOf(const Programs& programs) {
    int peer = -1;
    std::vector<std::string> labels = labelsOf(programs, peer);
    return PanelSession(labels, peer);
}

}  // namespace

std::string wallClock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[32];
    // Nanoseconds are cut, not rounded, to milliseconds: 45600000 gives .045.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                  local.tm_sec, now.tv_nsec / 1000000);
    return text;
}

// "tumblerix-monitor" becomes "monitor"; a name without the prefix is returned whole.
std::string labelOf(const std::string& name) {
    const std::string prefix = "tumblerix-";
    return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
}

std::vector<std::string> labelsOf(const Programs& programs, int& peer) {
    std::vector<std::string> labels;
    peer = -1;
    for (size_t i = 0; i < programs.size(); ++i) {
        labels.push_back(labelOf(programs[i]->name()));
        if (programs[i]->takesInput() && peer < 0) {
            peer = static_cast<int>(i);
        }
    }
    return labels;
}

void startAgain(PanelSession& s, Programs& programs, LockSenders& senders) {
    // Every program is stopped before the first is started, so no old one runs beside a new one. A
    // restart that fails is noted and the rest still go on.
    for (auto& p : programs) {
        p->stop();
    }
    s.note("starting the session again");
    for (auto& p : programs) {
        std::string error;
        if (!p->restart(error)) {
            s.note(error);
        }
    }
    s.startedAgain();
    if (s.lockIndex() >= 0) {
        // The lock has a new process id after the restart; following the old one would not match
        // its texts to it.
        senders.follow(programs[static_cast<size_t>(s.lockIndex())]->pid());
    }
}

// There must be a peer: its index is used unchecked, and it is -1 when no program takes input.
void sendCommand(PanelSession& s, Programs& programs, const std::string& command) {
    ConsoleProgram& peer = *programs[static_cast<size_t>(s.peerIndex())];
    if (!peer.running() || !peer.send(command)) {
        s.note("not sent to the peer (it has ended): " + command);
        return;
    }
    s.note("> " + command, s.peerIndex());
}

std::vector<ReceivedText> receiveTexts(PanelSession& s, PanelLink& link, LockSenders& senders) {
    std::vector<ReceivedText> shown;
    while (auto text = link.receive(0)) {
        auto now = SessionClock::now();
        if (senders.fromLock(link.lastSender())) {
            std::string at = wallClock();
            s.textReceived(*text, now, at);
            shown.push_back({*text, at});
        } else {
            s.textRefused(*text, senderText(link.lastSender()), now);
        }
    }
    return shown;
}

void readConsoles(PanelSession& s, Programs& programs, const std::vector<pollfd>& waits,
                  size_t first) {
    for (size_t i = 0; i < programs.size(); ++i) {
        auto& p = *programs[i];
        int program = static_cast<int>(i);
        if (waits[first + i].revents != 0 && p.descriptor() >= 0) {
            s.consoleOutput(program, p.read(), SessionClock::now());
        }
        std::string ended = p.endNotice();
        if (!ended.empty()) {
            // An ended program may have left more output than one read returns. It is drained
            // before programEnded(), which records the lock's last line. An empty read ends the
            // loop even if the descriptor is still open.
            while (p.descriptor() >= 0) {
                std::string rest = p.read();
                if (rest.empty()) {
                    break;
                }
                s.consoleOutput(program, rest, SessionClock::now());
            }
            s.programEnded(program, ended, SessionClock::now());
        }
    }
}

RunningSession::RunningSession(Programs& programs) : session(sessionOf(programs)) {
    if (session.lockIndex() >= 0) {
        senders.follow(programs[static_cast<size_t>(session.lockIndex())]->pid());
    }
}

int RunningSession::msToWait(SessionTime now) const {
    int due = session.msUntilKeyDue(now);
    return due < 0 ? kIdleMs : std::min(due, kIdleMs);
}

std::vector<ReceivedText> RunningSession::turn(PanelLink& link, Programs& programs,
                                               const std::vector<pollfd>& waits, size_t first) {
    auto now = SessionClock::now();
    if (auto key = session.keyDue(now)) {
        session.keySent(*key, link.sendKey(*key), now);
    }
    std::vector<ReceivedText> texts = receiveTexts(session, link, senders);
    readConsoles(session, programs, waits, first);
    // The clock is read again because the texts and console output above were stamped later than
    // `now`.
    session.tick(SessionClock::now());
    return texts;
}

void catchStopSignals() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(signal, onStopSignal);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() {
    return stopSignalled != 0;
}

}  // namespace panel
