// The panel's session: what the lock told, what waits to be sent, and the
// status line those add up to; the key pacer, the door tracker, the refusal
// notice and the lock's end it is made of.
#include "panel_session.h"

#include <algorithm>

#include "panel_link.h"
#include "printable.h"
#include "wire_facts.h"

namespace panel {

namespace {

using std::chrono::milliseconds;

// Keeps one session's state from events handed in with their time: keys typed, display texts,
// console bytes and program ends. Keys wait in a queue until keyDue() hands one out; the caller
// sends it and reports with keySent(), which starts the gap before the next. The door is read from
// the lock's console output, while waiting and the answer to a key are read from the display
// texts. status() and doorLine() change nothing and put that state into words. No clock is read
// here, so the times passed in must come from one clock.
constexpr auto kHintFor = std::chrono::seconds(4);
constexpr auto kUnansweredAfter = std::chrono::seconds(1);
// The lock flashes the code for about two seconds; a door line that has not
// come by then is not coming.
constexpr auto kLockingAtMost = std::chrono::seconds(3);
constexpr auto kPressedFor = milliseconds(300);
// Refused display texts are told at most this often, however many come.
constexpr auto kRefusalNoteEvery = std::chrono::seconds(5);
constexpr size_t kRecentTexts = 50;

// Matched word for word in the lock's console output. consoleOutput() sizes its kept tail from
// kLockedLine, the longer of the two (21 characters against 19); if the open line ever became the
// longer one, the tail would have to follow it.
const std::string kLockedLine = "The door is LOCKED...";
const std::string kOpenLine = "The door is OPEN...";

using support::isLockKey;

// A display of digits only: a code entered, ready to be locked.
bool fourDigits(const std::string& text) {
    return text.size() == support::kDisplayLength &&
           std::all_of(text.begin(), text.end(), support::isDigitKey);
}

}  // namespace

bool KeyPacer::push(char key) {
    if (pending_.size() >= kMaxPendingKeys) {
        ++keysNotTaken_;
        return false;
    }
    keysNotTaken_ = 0;
    pending_.push_back(key);
    return true;
}

int KeyPacer::msUntilDue(SessionTime now, bool visible) const {
    if (pending_.empty() || !visible) {
        return -1;
    }
    auto due = lastSendAt_ + support::kPanelKeyGap;
    if (now >= due) {
        return 0;
    }
    return static_cast<int>(std::chrono::duration_cast<milliseconds>(due - now).count()) + 1;
}

char KeyPacer::take() {
    char key = pending_.front();
    pending_.pop_front();
    return key;
}

void KeyPacer::sent(char key, bool sent, SessionTime now) {
    if (sent) {
        ++keysSent_;
    } else {
        ++sendFailures_;
    }
    lastKey_ = key;
    lastKeyAt_ = now;
    lastSendAt_ = now;
}

void KeyPacer::startedAgain() {
    pending_.clear();
    lastKey_ = 0;
    lastKeyAt_ = SessionTime{};
    keysSent_ = 0;
}

std::optional<char> KeyPacer::pressedKey(SessionTime now) const {
    if (lastKey_ == 0 || now - lastKeyAt_ >= kPressedFor) {
        return std::nullopt;
    }
    return lastKey_;
}

void DoorTracker::reset(Door door) {
    door_ = door;
    doorTail_.clear();
    locking_ = waiting_ = false;
    lockingSince_ = waitSince_ = SessionTime{};
}

bool DoorTracker::lockOutput(const std::string& bytes) {
    // The door as the lock's last line about it says; that line may come
    // cut in two reads, so the end of the previous one is searched too.
    Door was = door_;
    std::string seen = doorTail_ + bytes;
    size_t locked = seen.rfind(kLockedLine);
    size_t open = seen.rfind(kOpenLine);
    if (locked != std::string::npos && (open == std::string::npos || locked > open)) {
        door_ = Door::Locked;
        locking_ = false;
    } else if (open != std::string::npos) {
        door_ = Door::Open;
    }
    size_t keep = kLockedLine.size() - 1;
    doorTail_ = seen.size() > keep ? seen.substr(seen.size() - keep) : seen;
    return door_ != was;
}

bool DoorTracker::keySent(char key, const std::string& display, SessionTime now) {
    if (!isLockKey(key) || waiting_) {
        return false;
    }
    if (door_ == Door::Open && fourDigits(display)) {
        locking_ = true;
        lockingSince_ = now;
    }
    return door_ == Door::Locked;
}

void DoorTracker::textReceived(const std::string& text, SessionTime now) {
    if (text == "WAIT") {
        waiting_ = true;
        waitSince_ = now;
        locking_ = false;
    } else {
        waiting_ = false;
    }
}

void DoorTracker::tick(SessionTime now) {
    if (locking_ && now - lockingSince_ > kLockingAtMost) {
        locking_ = false;
    }
}

int DoorTracker::waitSecondsLeft(SessionTime now) const {
    if (!waiting_) {
        return 0;
    }
    auto left = support::kWait - std::chrono::duration_cast<std::chrono::seconds>(now - waitSince_);
    return std::max(0, static_cast<int>(left.count()));
}

std::optional<std::string> RefusalNotice::refused(const std::string& text,
                                                  const std::string& sender, bool lockEnded,
                                                  SessionTime now) {
    ++refused_;
    if (told_ && now - toldAt_ < kRefusalNoteEvery) {
        return std::nullopt;
    }
    std::string from = sender.empty() ? "" : " from " + sender;
    std::string line = lockEnded
                           ? "A display text came after the lock ended" + from
                           : "A display text came" + from + ", not from the lock started here";
    line += ": " + support::printable(text, '?') + " (not shown";
    if (refused_ > 1) {
        line += "; " + std::to_string(refused_) + " refused since the last note";
    }
    line += ")";
    refused_ = 0;
    told_ = true;
    toldAt_ = now;
    return line;
}

PanelSession::PanelSession(const std::vector<std::string>& labels, int peer) : peerIndex_(peer) {
    for (const std::string& label : labels) {
        console_.addSource(label);
    }
    panelSource_ = console_.addSource("panel");
    if (!labels.empty()) {
        lockIndex_ = static_cast<int>(labels.size()) - 1;
        door_.reset(Door::Open);  // a lock starts with the door open
    }
}

// A new hint replaces the one before and starts its time afresh. Nothing erases it when the time
// is up; status() just stops choosing it.
void PanelSession::hintFor(const std::string& text, SessionTime now) {
    hint_ = text;
    hintAt_ = now;
}

void PanelSession::hint(const std::string& text, SessionTime now) {
    hintFor(text, now);
}

void PanelSession::setVisible(bool visible) {
    visible_ = visible;
}

bool PanelSession::typeKey(char key, SessionTime now) {
    if (!visible_) {
        return false;  // the view says why; a hint could not be seen
    }
    if (end_.lockEnded) {
        hintFor(std::string("The lock has ended: '") + key +
                    "' was not sent. s starts the session again, q quits.",
                now);
        return false;
    }
    if (!keys_.push(key)) {
        size_t notTaken = keys_.keysNotTaken();
        hintFor(std::to_string(notTaken) + (notTaken == 1 ? " key was" : " keys were") +
                    " not taken: " + std::to_string(kMaxPendingKeys) +
                    " already wait to be sent to the lock.",
                now);
        return false;
    }
    return true;
}

int PanelSession::msUntilKeyDue(SessionTime now) const {
    return keys_.msUntilDue(now, visible_);
}

std::optional<char> PanelSession::keyDue(SessionTime now) {
    if (msUntilKeyDue(now) != 0) {
        return std::nullopt;
    }
    return keys_.take();
}

void PanelSession::keySent(char key, bool sent, SessionTime now) {
    keys_.sent(key, sent, now);
    if (door_.keySent(key, display_, now)) {
        hintFor("L does nothing while the door is locked: type the code to open it.", now);
    }
}

void PanelSession::tick(SessionTime now) {
    door_.tick(now);
    console_.settle(now);
}

void PanelSession::textReceived(const std::string& text, SessionTime now,
                                const std::string& wallTime) {
    if (end_.lockEnded) {
        textRefused(text, "", now);
        return;
    }
    display_ = text;
    lastTextAt_ = now;
    recent_.push_back({text, wallTime});
    if (recent_.size() > kRecentTexts) {
        recent_.pop_front();
    }
    door_.textReceived(text, now);
}

void PanelSession::textRefused(const std::string& text, const std::string& sender,
                               SessionTime now) {
    if (auto line = refusals_.refused(text, sender, end_.lockEnded, now)) {
        console_.note(panelSource_, *line);
        hintFor(*line, now);
    }
}

void PanelSession::consoleOutput(int program, const std::string& bytes, SessionTime now) {
    console_.append(sourceOf(program), bytes, now);
    if (program == lockIndex_ && door_.lockOutput(bytes)) {
        // A hint about the door as it was would now contradict it.
        hint_.clear();
    }
}

void PanelSession::programEnded(int program, const std::string& notice, SessionTime now) {
    console_.note(panelSource_, notice);
    end_.anyProgramEnded = true;
    if (program == lockIndex_) {
        end_.lockEnded = true;
        end_.notice = notice;
        end_.lastLine = console_.lastLine(sourceOf(program));
        keys_.drop();
        door_.stopped();
        hint_.clear();
    } else {
        hintFor(notice + "; s starts the session again.", now);
    }
}

void PanelSession::note(const std::string& line, int program) {
    console_.note(program >= 0 ? sourceOf(program) : panelSource_, line);
}

void PanelSession::startedAgain() {
    display_.clear();
    recent_.clear();
    lastTextAt_ = SessionTime{};
    hint_.clear();
    end_ = LockEnd{};
    door_.reset(lockIndex_ >= 0 ? Door::Open : Door::Unknown);
    keys_.startedAgain();
}

Status PanelSession::status(SessionTime now) const {
    using W = Status::Weight;
    if (!hint_.empty() && now - hintAt_ < kHintFor) {
        return {hint_, W::Strong};
    }
    if (end_.lockEnded) {
        // Each view's banner says how to start the session again.
        return {"The lock has ended: keys are not sent.", W::Alarm};
    }
    if (keys_.queued() > 1) {
        return {"Sending " + std::to_string(keys_.queued()) + " keys, one every " +
                    std::to_string(support::kPanelKeyGap.count()) +
                    " ms, as the lock can take them.",
                W::Plain};
    }
    if (door_.waiting()) {
        std::string text = "WAIT: third wrong code; the lock takes keys again in " +
                           std::to_string(door_.waitSecondsLeft(now)) + " s.";
        if (keys_.lastKeyAt() > door_.waitSince()) {
            text += " Keys typed now are kept and handled then (8 of each kind at most).";
        }
        return {text, W::Plain};
    }
    if (door_.locking()) {
        return {"The door is locking: the display flashes the code, keys wait until it is done.",
                W::Plain};
    }
    SessionTime lastKeyAt = keys_.lastKeyAt();
    bool unanswered = lastKeyAt > lastTextAt_ && now - lastKeyAt > kUnansweredAfter;
    if (display_.empty() && keys_.keysSent() == 0) {
        return {hasPrograms() ? "Type a key: the lock answers on the display."
                              : "Waiting: no lock has answered yet. Type a key.",
                W::Strong};
    }
    if (display_.empty() && unanswered) {
        return {"No lock has answered yet: is it running?", W::Strong};
    }
    if (unanswered && isLockKey(keys_.lastKey()) && door_.door() == Door::Locked) {
        return {"L does nothing while the door is locked: type the code to open it.", W::Plain};
    }
    if (unanswered) {
        return {"No answer to the last key yet.", W::Plain};
    }
    switch (door_.door()) {
        case Door::Open:
            return {"Door open: four digits, then L, lock it with that code.", W::Plain};
        case Door::Locked:
            return {"Door locked: type its four-digit code to open it.", W::Plain};
        case Door::Unknown:
            break;
    }
    return {"Keys sent: " + std::to_string(keys_.keysSent()), W::Plain};
}

std::string PanelSession::doorLine() const {
    if (end_.lockEnded) {
        return "door: unknown, the lock has ended";
    }
    std::string text;
    switch (door()) {
        case Door::Open:
            text = "door: OPEN";
            break;
        case Door::Locked:
            text = "door: LOCKED";
            break;
        case Door::Unknown:
            text = "door: not told yet";
            break;
    }
    text += "   keys sent: " + std::to_string(keys_.keysSent());
    if (keys_.sendFailures() > 0) {
        text += " (" + std::to_string(keys_.sendFailures()) + " could not be sent)";
    }
    return text;
}

}  // namespace panel
