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

// The keys waiting to be sent, one every support::kPanelKeyGap, and what
// became of those sent.
class KeyPacer {
  public:
    // Queues `key`; false when kMaxPendingKeys already wait. keysNotTaken()
    // counts the keys refused so since the last one taken.
    bool push(char key);
    size_t keysNotTaken() const { return keysNotTaken_; }
    // Milliseconds until the next key is due (0: now), or -1 with none queued
    // or while `visible` is false.
    int msUntilDue(SessionTime now, bool visible) const;
    // Takes the first queued key off the queue; one must wait.
    char take();
    void sent(char key, bool sent, SessionTime now);
    // The keys waiting are dropped.
    void drop() { pending_.clear(); }
    // A fresh session: nothing waits, no key was sent. The failures counted
    // and the pace of the last key sent stay.
    void startedAgain();

    size_t queued() const { return pending_.size(); }
    int keysSent() const { return keysSent_; }
    int sendFailures() const { return sendFailures_; }
    char lastKey() const { return lastKey_; }  // 0: none
    SessionTime lastKeyAt() const { return lastKeyAt_; }
    // The last key sent, while it is recent enough to be shown pressed.
    std::optional<char> pressedKey(SessionTime now) const;

  private:
    std::deque<char> pending_;
    size_t keysNotTaken_ = 0;  // keys refused in a row for want of room
    int keysSent_ = 0;
    int sendFailures_ = 0;
    char lastKey_ = 0;
    SessionTime lastKeyAt_{};
    SessionTime lastSendAt_{};
};

// The door as the lock's console and display tell it: open or locked, the
// locking sequence under way, the WAIT countdown.
class DoorTracker {
  public:
    // `door` is what the lock starts with.
    explicit DoorTracker(Door door) { reset(door); }
    void reset(Door door);
    // The lock's console bytes, as they came; true when they changed the door.
    bool lockOutput(const std::string& bytes);
    // Key `key` was sent while the display showed `display`; true when it
    // was L on a locked door, which does nothing.
    bool keySent(char key, const std::string& display, SessionTime now);
    void textReceived(const std::string& text, SessionTime now);
    // Ends a locking sequence that has not ended in time.
    void tick(SessionTime now);
    // The lock ended: it is neither locking nor waiting.
    void stopped() { locking_ = waiting_ = false; }

    Door door() const { return door_; }
    bool locking() const { return locking_; }
    bool waiting() const { return waiting_; }
    SessionTime waitSince() const { return waitSince_; }
    int waitSecondsLeft(SessionTime now) const;

  private:
    Door door_ = Door::Unknown;
    std::string doorTail_;  // the lock's last console bytes, for a line cut in two reads
    bool locking_ = false;
    SessionTime lockingSince_{};
    bool waiting_ = false;
    SessionTime waitSince_{};
};

// The note about display texts refused, told at most every few seconds with
// the number refused since the last one.
class RefusalNotice {
  public:
    // Counts a refused `text` from `sender` (empty: unknown) and gives the
    // note to tell, when one is due; `lockEnded` says why it was refused.
    std::optional<std::string> refused(const std::string& text, const std::string& sender,
                                       bool lockEnded, SessionTime now);

  private:
    int refused_ = 0;  // refused texts not yet told
    bool told_ = false;
    SessionTime toldAt_{};
};

// How the programs the panel started ended, the lock above all.
struct LockEnd {
    bool lockEnded = false;
    bool anyProgramEnded = false;
    std::string notice;    // how the lock ended
    std::string lastLine;  // the lock's last console line
};

class PanelSession {
  public:
    // `labels` names the programs the panel started, in order; the last one
    // is the lock (none: the panel watches a lock started elsewhere).
    // `peer` is the program that takes commands, or -1.
    PanelSession(const std::vector<std::string>& labels, int peer);

    // --- what the user does
    // Queues a keypad key to be sent at the lock's pace. Refused, with a
    // hint saying so, when the lock has ended, the screen does not show
    // the session or kMaxPendingKeys already wait (false; the hint counts
    // the keys not taken since the last one that was).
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
    // `from` says where it came from ("port 40000", "127.0.0.2:9000";
    // empty: unknown).
    void textRefused(const std::string& text, const std::string& from, SessionTime now);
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
    Door door() const { return end_.lockEnded ? Door::Unknown : door_.door(); }
    const std::string& display() const { return display_; }  // empty before any text
    const std::deque<ReceivedText>& recent() const { return recent_; }
    const ConsoleLog& console() const { return console_; }
    int sourceOf(int program) const { return program; }  // console source of a program
    int panelSource() const { return panelSource_; }
    int lockIndex() const { return lockIndex_; }
    int peerIndex() const { return peerIndex_; }
    bool hasPrograms() const { return lockIndex_ >= 0; }
    int keysSent() const { return keys_.keysSent(); }
    int sendFailures() const { return keys_.sendFailures(); }
    size_t keysQueued() const { return keys_.queued(); }
    // The last key sent, while it is recent enough to be shown pressed.
    std::optional<char> pressedKey(SessionTime now) const { return keys_.pressedKey(now); }
    bool locking() const { return door_.locking(); }
    bool waiting() const { return door_.waiting(); }
    int waitSecondsLeft(SessionTime now) const { return door_.waitSecondsLeft(now); }
    bool lockEnded() const { return end_.lockEnded; }
    bool anyProgramEnded() const { return end_.anyProgramEnded; }
    const std::string& lockEndNotice() const { return end_.notice; }
    const std::string& lockLastLine() const { return end_.lastLine; }
    // Bells rung on the consoles so far.
    int bells() const { return console_.bells(); }
    Status status(SessionTime now) const;
    // The door as the lock last told it and the keys sent: "door: OPEN   keys
    // sent: 3", with the keys that could not be sent when there are any.
    std::string doorLine() const;

  private:
    void hintFor(const std::string& text, SessionTime now);

    ConsoleLog console_;
    int panelSource_ = -1;
    int lockIndex_ = -1;
    int peerIndex_ = -1;
    bool visible_ = true;

    std::string display_;
    std::deque<ReceivedText> recent_;
    SessionTime lastTextAt_{};
    std::string hint_;
    SessionTime hintAt_{};

    KeyPacer keys_;
    DoorTracker door_{Door::Unknown};
    RefusalNotice refusals_;
    LockEnd end_;
};

}  // namespace panel
