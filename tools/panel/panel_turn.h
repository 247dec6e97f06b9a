// What every view of the panel does with the session's socket and programs
// in one turn of its loop: the texts received handed to the session, the
// consoles read, the programs started again, a command given to the peer.
// The views (the terminal's, the web's) differ only in how they show the
// session and read the user's keys; these are shared so that both behave
// the same.
//
// Everything here runs on the one thread that owns the session.
#pragma once

#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "panel_console.h"
#include "panel_link.h"
#include "panel_session.h"

namespace panel {

using Programs = std::vector<std::unique_ptr<ConsoleProgram>>;

// How long a view's loop sleeps with nothing due, so that the WAIT countdown
// and the hints' expiry show.
constexpr int kIdleMs = 200;

// The local wall-clock time as HH:MM:SS.mmm.
std::string wallClock();

// How a program is named in the console: its name without "tumblerix-".
std::string labelOf(const std::string& name);

// The labels of `programs`, and the index of the first one that takes
// input (the peer), -1 if none.
std::vector<std::string> labelsOf(const Programs& programs, int& peer);

// Stops every program and starts it again; a fresh session, the lock's
// new sockets followed.
void startAgain(PanelSession& s, Programs& programs, LockSenders& senders);

// Sends `command` to the peer, or says in the console why it could not.
void sendCommand(PanelSession& s, Programs& programs, const std::string& command);

// Takes every display text waiting on the socket; those from the lock are
// shown by the session and returned, in the order they came.
std::vector<ReceivedText> receiveTexts(PanelSession& s, PanelLink& link, LockSenders& senders);

// Reads the consoles of the programs whose descriptors are readable:
// `waits[first + i]` is the entry of program i. A program that ended is
// read to its end and reported.
void readConsoles(PanelSession& s, Programs& programs, const std::vector<pollfd>& waits,
                  size_t first);

// The session a view runs over its programs, with the senders whose display
// texts count (only the lock this panel started, when it started one). Built
// in place by the view and never copied or moved: the view's controls and
// loop keep its address for as long as it runs.
//
//   RunningSession run(programs);
//   catchStopSignals();
//   while (!stopRequested()) {
//       poll(waits.data(), waits.size(), run.msToWait(SessionClock::now()));
//       ... the view's own input ...
//       auto texts = run.turn(link, programs, waits, first);
//   }
class RunningSession {
  public:
    explicit RunningSession(Programs& programs);
    RunningSession(const RunningSession&) = delete;
    RunningSession& operator=(const RunningSession&) = delete;

    // The loop's poll timeout: until the next key is due, at most kIdleMs.
    int msToWait(SessionTime now) const;

    // The turn after the poll: the due key sent, the display texts taken,
    // the consoles read (`waits[first + i]` is program i's entry), the
    // timers ended. Returns the texts shown this turn, in order.
    std::vector<ReceivedText> turn(PanelLink& link, Programs& programs,
                                   const std::vector<pollfd>& waits, size_t first);

    PanelSession session;
    LockSenders senders;
};

// Makes SIGINT, SIGTERM and SIGHUP end the view's loop (stopRequested()
// turns true) and ignores SIGPIPE: a peer or a page gone must not end the
// panel.
void catchStopSignals();
bool stopRequested();

}  // namespace panel
