// The panel's session: what the lock told, what waits to be sent, and the
// status line those add up to.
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

using wire::isLockKey;

// A display of digits only: a code entered, ready to be locked.
bool fourDigits(const std::string& text) {
    // The length test is needed beside all_of, which is true for an empty display.
    return text.size() == wire::kDisplayLength &&
           std::all_of(text.begin(), text.end(), wire::isDigitKey);
}

}  // namespace

PanelSession::PanelSession(const std::vector<std::string>& labels, int peer) : peerIndex_(peer) {
    // sourceOf() uses a program's index unchanged as its console source, so the labels are added
    // first and in program order, and the panel's own source after them.
    for (const std::string& label : labels) {
        console_.addSource(label);
    }
    panelSource_ = console_.addSource("panel");
    if (!labels.empty()) {
        lockIndex_ = static_cast<int>(labels.size()) - 1;
        door_ = Door::Open;  // a lock starts with the door open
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

// Only a change of door drops the hint; the same door told again leaves it standing.
void PanelSession::doorIs(Door door) {
    if (door != door_) {
        // A hint about the door as it was would now contradict it.
        hint_.clear();
    }
    door_ = door;
}

void PanelSession::setVisible(bool visible) {
    visible_ = visible;
}

bool PanelSession::typeKey(char key, SessionTime now) {
    if (!visible_) {
        return false;  // the view says why; a hint could not be seen
    }
    if (lockEnded_) {
        hintFor(std::string("The lock has ended: '") + key +
                    "' was not sent. s starts the session again, q quits.",
                now);
        return false;
    }
    // When the queue is full the key is dropped and the result is still true, so true means that
    // keys are being taken, not that this one was queued.
    if (pending_.size() < kMaxPendingKeys) {
        pending_.push_back(key);
    }
    return true;
}

int PanelSession::msUntilKeyDue(SessionTime now) const {
    if (pending_.empty() || !visible_) {
        return -1;
    }
    auto due = lastSendAt_ + wire::kPanelKeyGap;
    if (now >= due) {
        return 0;
    }
    // The cast drops the fraction, so without the added one 0.4 ms left would come out as 0, which
    // means due now. With it, 49.6 ms left gives 50 and the caller wakes just after the gap, not
    // just before.
    return static_cast<int>(std::chrono::duration_cast<milliseconds>(due - now).count()) + 1;
}

// Takes the key off the queue but leaves lastSendAt_ alone. Without the keySent() that follows,
// the next key would be due at once.
std::optional<char> PanelSession::keyDue(SessionTime now) {
    if (msUntilKeyDue(now) != 0) {
        return std::nullopt;
    }
    char key = pending_.front();
    pending_.pop_front();
    return key;
}

void PanelSession::keySent(char key, bool sent, SessionTime now) {
    if (sent) {
        ++keysSent_;
    } else {
        ++sendFailures_;
    }
    // L starts the locking sequence only with a full code on the display: "1234" does, "---1" does
    // not. During WAIT neither branch applies, because the lock is not handling keys then.
    if (isLockKey(key) && door_ == Door::Open && fourDigits(display_) && !waiting_) {
        locking_ = true;
        lockingSince_ = now;
    } else if (isLockKey(key) && door_ == Door::Locked && !waiting_) {
        hintFor("L does nothing while the door is locked: type the code to open it.", now);
    }
    lastKey_ = key;
    lastKeyAt_ = now;
    // Set after a failed send as well, so a link that fails is still tried at the normal pace and
    // not on every turn.
    lastSendAt_ = now;
}

void PanelSession::tick(SessionTime now) {
    // Locking normally ends with the lock's LOCKED line or a WAIT text; this limit ends it when
    // neither comes.
    if (locking_ && now - lockingSince_ > kLockingAtMost) {
        locking_ = false;
    }
    console_.settle(now);
}

void PanelSession::textReceived(const std::string& text, SessionTime now,
                                const std::string& wallTime) {
    if (lockEnded_) {
        // Port 0 stands for no port to tell, and the note then leaves the port out.
        textRefused(text, 0, now);
        return;
    }
    display_ = text;
    // status() compares this with lastKeyAt_: a key counts as unanswered while no text has come
    // after it. Any text shown counts as the answer, whatever it says.
    lastTextAt_ = now;
    recent_.push_back({text, wallTime});
    if (recent_.size() > kRecentTexts) {
        recent_.pop_front();
    }
    if (text == "WAIT") {
        waiting_ = true;
        waitSince_ = now;
        locking_ = false;
    } else {
        waiting_ = false;
    }
}

void PanelSession::textRefused(const std::string& text, uint16_t senderPort, SessionTime now) {
    ++refused_;
    // The first refusal is told at once, and later ones are only counted until the interval has
    // passed. With texts at 0, 1, 2, 3 and 6 s, the one at 0 is told, the next three are counted,
    // and the one at 6 s is told with "4 refused since the last note". No timer tells a leftover
    // count; it waits for the next refused text.
    if (refusedTold_ && now - refusedToldAt_ < kRefusalNoteEvery) {
        return;
    }
    std::string from = senderPort != 0 ? " from port " + std::to_string(senderPort) : "";
    std::string line = lockEnded_
                           ? "A display text came after the lock ended" + from
                           : "A display text came" + from + ", not from the lock started here";
    line += ": " + support::printable(text, '?') + " (not shown";
    if (refused_ > 1) {
        line += "; " + std::to_string(refused_) + " refused since the last note";
    }
    line += ")";
    console_.note(panelSource_, line);
    hintFor(line, now);
    refused_ = 0;
    refusedTold_ = true;
    refusedToldAt_ = now;
}

void PanelSession::consoleOutput(int program, const std::string& bytes, SessionTime now) {
    console_.append(sourceOf(program), bytes, now);
    if (program != lockIndex_) {
        return;
    }
    // The door as the lock's last line about it says; that line may come
    // cut in two reads, so the end of the previous one is searched too.
    std::string seen = doorTail_ + bytes;
    // One read may hold several door lines, so the last of each kind is found and the later of the
    // two decides.
    size_t locked = seen.rfind(kLockedLine);
    size_t open = seen.rfind(kOpenLine);
    if (locked != std::string::npos && (open == std::string::npos || locked > open)) {
        doorIs(Door::Locked);
        locking_ = false;
    } else if (open != std::string::npos) {
        doorIs(Door::Open);
    }
    // One byte less than the LOCKED line: 20 bytes hold any unfinished start of either line. A
    // read ending in "The door is LOC" followed by one starting with "KED..." is thus found whole.
    // A complete OPEN line fits in the tail and may be found again, which changes nothing, since
    // any newer line stands after it.
    size_t keep = kLockedLine.size() - 1;
    doorTail_ = seen.size() > keep ? seen.substr(seen.size() - keep) : seen;
}

// The program's remaining output must have been passed to consoleOutput() first, or lockLastLine_
// would miss its final words.
void PanelSession::programEnded(int program, const std::string& notice, SessionTime now) {
    console_.note(panelSource_, notice);
    someEnded_ = true;
    if (program == lockIndex_) {
        lockEnded_ = true;
        lockEndNotice_ = notice;
        lockLastLine_ = console_.lastLine(sourceOf(program));
        // Keys meant for the ended lock must not reach the next one. The hint goes too, as
        // status() would show it ahead of the notice that the lock has ended.
        pending_.clear();
        locking_ = waiting_ = false;
        hint_.clear();
    } else {
        hintFor(notice + "; s starts the session again.", now);
    }
}

void PanelSession::note(const std::string& line, int program) {
    console_.note(program >= 0 ? sourceOf(program) : panelSource_, line);
}

// The console log is kept, so what led to the restart can still be read. lastSendAt_ is kept too,
// so the gap between keys holds across it.
void PanelSession::startedAgain() {
    display_.clear();
    recent_.clear();
    lockEnded_ = someEnded_ = false;
    lockEndNotice_.clear();
    lockLastLine_.clear();
    door_ = lockIndex_ >= 0 ? Door::Open : Door::Unknown;
    // Otherwise half a line from the old lock could join the new one's first output and pass for a
    // door line.
    doorTail_.clear();
    waiting_ = locking_ = false;
    pending_.clear();
    lastKey_ = 0;
    // Equal times mean that no key is unanswered.
    lastKeyAt_ = lastTextAt_ = SessionTime{};
    keysSent_ = 0;
    hint_.clear();
}

std::optional<char> PanelSession::pressedKey(SessionTime now) const {
    if (lastKey_ == 0 || now - lastKeyAt_ >= kPressedFor) {
        return std::nullopt;
    }
    return lastKey_;
}

int PanelSession::waitSecondsLeft(SessionTime now) const {
    if (!waiting_) {
        return 0;
    }
    // Elapsed time is cut to whole seconds, so the countdown rounds up: after 2.9 s only 2 are
    // taken off. It stays at 0 if the lock's next text is late.
    auto left = wire::kWait - std::chrono::duration_cast<std::chrono::seconds>(now - waitSince_);
    return std::max(0, static_cast<int>(left.count()));
}

// The order of the tests is the priority: a live hint hides everything, even the ended lock, and
// the door is told only when nothing more pressing holds.
Status PanelSession::status(SessionTime now) const {
    using W = Status::Weight;
    if (!hint_.empty() && now - hintAt_ < kHintFor) {
        return {hint_, W::Strong};
    }
    if (lockEnded_) {
        return {"The lock has ended: keys are not sent. s starts the session again, q quits.",
                W::Alarm};
    }
    // A single queued key is ordinary typing and gets no message.
    if (pending_.size() > 1) {
        return {"Sending " + std::to_string(pending_.size()) + " keys, one every " +
                    std::to_string(wire::kPanelKeyGap.count()) + " ms, as the lock can take them.",
                W::Plain};
    }
    if (waiting_) {
        std::string text = "WAIT: third wrong code; the lock takes keys again in " +
                           std::to_string(waitSecondsLeft(now)) + " s.";
        if (lastKeyAt_ > waitSince_) {
            text += " Keys typed now are kept and handled then (8 of each kind at most).";
        }
        return {text, W::Plain};
    }
    if (locking_) {
        return {"The door is locking: the display flashes the code, keys wait until it is done.",
                W::Plain};
    }
    bool unanswered = lastKeyAt_ > lastTextAt_ && now - lastKeyAt_ > kUnansweredAfter;
    if (display_.empty() && keysSent_ == 0) {
        return {hasPrograms() ? "Type a key: the lock answers on the display."
                              : "Waiting: no lock has answered yet. Type a key.",
                W::Strong};
    }
    if (display_.empty() && unanswered) {
        return {"No lock has answered yet: is it running?", W::Strong};
    }
    // keySent() gives the same advice as a hint; this keeps it up after the hint has run out.
    if (unanswered && isLockKey(lastKey_) && door_ == Door::Locked) {
        return {"L does nothing while the door is locked: type the code to open it.", W::Plain};
    }
    if (unanswered) {
        return {"No answer to the last key yet.", W::Plain};
    }
    switch (door_) {
        case Door::Open:
            return {"Door open: four digits, then L, lock it with that code.", W::Plain};
        case Door::Locked:
            return {"Door locked: type its four-digit code to open it.", W::Plain};
        case Door::Unknown:
            break;
    }
    // Reached only with the door unknown, which before the lock ends means that the panel started
    // no programs.
    return {"Keys sent: " + std::to_string(keysSent_), W::Plain};
}

std::string PanelSession::doorLine() const {
    if (lockEnded_) {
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
    text += "   keys sent: " + std::to_string(keysSent_);
    if (sendFailures_ > 0) {
        text += " (" + std::to_string(sendFailures_) + " could not be sent)";
    }
    return text;
}

}  // namespace panel
