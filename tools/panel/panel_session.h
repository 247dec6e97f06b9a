// The control panel's session, apart from any way of showing it: the door as
// the lock last told it, the keys waiting to be sent at the lock's pace, the
// WAIT countdown, the hints and the status they add up to, the recent display
// texts, the console lines of the programs the panel started and whether the
// lock has ended.
//
// A view (the terminal's, a web page's) feeds it what happened, with the time
// passed in, and draws what it answers; it holds no colours, no layout and no
// terminal types, so every rule of the session is tested without a screen.
//
//   PanelSession s({"monitor", "pf-peer", "pdTumblerix"}, 1);
//   s.typeKey('1', now);                   // queued
//   if (auto key = s.keyDue(now)) {        // the next one whose gap has passed
//       s.keySent(*key, link.sendKey(*key), now);
//   }
//   s.textReceived("---1", now, "12:00:00.000");
//   Status line = s.status(now);
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "panel_console.h"

namespace panel {

using SessionClock = std::chrono::steady_clock;
using SessionTime = SessionClock::time_point;

// The most keys kept waiting to be sent (a large paste is cut there).
constexpr size_t kMaxPendingKeys = 4096;

enum class Door { Unknown, Open, Locked };

struct ReceivedText {
    std::string text;
    std::string wallTime;  // HH:MM:SS.mmm, when it came
};

// The status line: what the lock is doing or what the last key did.
struct Status {
    enum class Weight { Plain, Strong, Alarm };
    std::string text;
    Weight weight = Weight::Plain;
};

class PanelSession {
  public:
    // `labels` names the programs the panel started, in order; the last one
    // is the lock (none: the panel watches a lock started elsewhere).
    // `peer` is the program that takes commands, or -1.
    PanelSession(const std::vector<std::string>& labels, int peer);

    // --- what the user does
    // Queues a keypad key to be sent at the lock's pace. Refused, with a
    // hint saying so, when the lock has ended or the screen does not show
    // the session (false).
    bool typeKey(char key, SessionTime now);
    // Whether the session can be seen: while it cannot, keys are refused
    // and the queued ones wait.
    void setVisible(bool visible);
    bool visible() const { return visible_; }
    // A hint on the status line for a while.
    void hint(const std::string& text, SessionTime now);

    // --- what the view does for it
    // The next queued key when its gap has passed, taken off the queue;
    // the caller sends it and reports with keySent().
    std::optional<char> keyDue(SessionTime now);
    void keySent(char key, bool sent, SessionTime now);
    // Milliseconds until the next key is due (0: now), or -1 with none queued.
    int msUntilKeyDue(SessionTime now) const;
    // Ends the timers' states whose time has passed (the locking sequence
    // that never ended, a console line left open).
    void tick(SessionTime now);

    // --- what the lock and the programs did
    void textReceived(const std::string& text, SessionTime now, const std::string& wallTime);
    // A display text that did not come from the lock this panel started:
    // not shown; one note in the console and the status, at most every few
    // seconds, saying how many were refused.
    void textRefused(const std::string& text, uint16_t senderPort, SessionTime now);
    // Output of program `program` as its terminal delivered it.
    void consoleOutput(int program, const std::string& bytes, SessionTime now);
    // Program `program` ended; `notice` says how.
    void programEnded(int program, const std::string& notice, SessionTime now);
    // A line of the panel's own in the console, under program `program`'s
    // name (-1: the panel's).
    void note(const std::string& line, int program = -1);
    // Every program was started again: a fresh session.
    void startedAgain();

    // --- what there is to show
    Door door() const { return lockEnded_ ? Door::Unknown : door_; }
    const std::string& display() const { return display_; }  // empty before any text
    const std::deque<ReceivedText>& recent() const { return recent_; }
    const ConsoleLog& console() const { return console_; }
    int sourceOf(int program) const { return program; }  // console source of a program
    int panelSource() const { return panelSource_; }
    int lockIndex() const { return lockIndex_; }
    int peerIndex() const { return peerIndex_; }
    bool hasPrograms() const { return lockIndex_ >= 0; }
    int keysSent() const { return keysSent_; }
    int sendFailures() const { return sendFailures_; }
    size_t keysQueued() const { return pending_.size(); }
    // The last key sent, while it is recent enough to be shown pressed.
    std::optional<char> pressedKey(SessionTime now) const;
    bool locking() const { return locking_; }
    bool waiting() const { return waiting_; }
    int waitSecondsLeft(SessionTime now) const;
    bool lockEnded() const { return lockEnded_; }
    bool someEnded() const { return someEnded_; }
    const std::string& lockEndNotice() const { return lockEndNotice_; }
    const std::string& lockLastLine() const { return lockLastLine_; }
    // Bells rung on the consoles so far.
    int bells() const { return console_.bells(); }
    Status status(SessionTime now) const;
    // The door as the lock last told it and the keys sent: "door: OPEN   keys
    // sent: 3", with the keys that could not be sent when there are any.
    std::string doorLine() const;

  private:
    void hintFor(const std::string& text, SessionTime now);
    void doorIs(Door door);

    ConsoleLog console_;
    int panelSource_ = -1;
    int lockIndex_ = -1;
    int peerIndex_ = -1;
    bool visible_ = true;

    std::string display_;
    std::deque<ReceivedText> recent_;
    std::deque<char> pending_;
    int keysSent_ = 0;
    int sendFailures_ = 0;
    char lastKey_ = 0;
    SessionTime lastKeyAt_{};
    SessionTime lastSendAt_{};
    SessionTime lastTextAt_{};

    Door door_ = Door::Unknown;
    std::string doorTail_;  // the lock's last console bytes, for a line cut in two reads
    bool locking_ = false;
    SessionTime lockingSince_{};
    bool waiting_ = false;
    SessionTime waitSince_{};

    std::string hint_;
    SessionTime hintAt_{};

    int refused_ = 0;  // refused texts not yet told
    bool refusedTold_ = false;
    SessionTime refusedToldAt_{};

    bool lockEnded_ = false;
    bool someEnded_ = false;
    std::string lockEndNotice_;
    std::string lockLastLine_;
};

}  // namespace panel
