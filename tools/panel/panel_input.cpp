// The panel's keys: names in words, the command line's editor, and what each
// key does.
#include "panel_input.h"

#include <algorithm>

#include "wire_facts.h"

namespace panel {

namespace {

// A control key arrives as the letter's place in the alphabet: L is the 12th, U the 21st.
constexpr int kCtrlL = 12;
constexpr int kCtrlU = 21;
// Terminals differ in what their backspace key sends, 127 or 8, so both are accepted.
constexpr int kDeleteByte = 127;
constexpr int kBackspaceByte = 8;

// Applies only where typed characters are keys. While the command line is open, handleKey() passes
// q to the editor as text before it gets to this test.
bool isQuit(const Key& k) {
    return k.is('q') || k.is('Q') || (k.name == Key::Name::Function && k.code == 10);
}

bool opensHelp(const Key& k) {
    return k.is('?') || k.is('h') || (k.name == Key::Name::Function && k.code == 1);
}

// For actions that carry no text; only Command comes with some.
Action act(Action::Kind kind) {
    return {kind, ""};
}

}  // namespace

std::string keyName(const Key& key) {
    using N = Key::Name;
    switch (key.name) {
        case N::Character:
            // The named control bytes must be tested before the general Ctrl range, which also
            // covers 8, 9, 10 and 13: otherwise Tab would be called "Ctrl-I" and Enter "Ctrl-J" or
            // "Ctrl-M".
            if (key.code == '\n' || key.code == '\r') {
                return "Enter";
            }
            if (key.code == '\t') {
                return "Tab";
            }
            if (key.code == ' ') {
                return "Space";
            }
            if (key.code == 27) {
                return "Escape";
            }
            if (key.code == kDeleteByte || key.code == kBackspaceByte) {
                return "Backspace";
            }
            if (key.code >= 1 && key.code <= 26) {
                // Code 12 is 'A' + 11, hence "Ctrl-L".
                return std::string("Ctrl-") + static_cast<char>('A' + key.code - 1);
            }
            if (key.code > 0x20 && key.code < 0x7f) {
                return std::string("'") + static_cast<char>(key.code) + "'";
            }
            return "that key";
        case N::Enter:
            return "Enter";
        case N::Escape:
            return "Escape";
        case N::Backspace:
            return "Backspace";
        case N::Delete:
            return "Delete";
        case N::Up:
            return "Up";
        case N::Down:
            return "Down";
        case N::Left:
            return "Left";
        case N::Right:
            return "Right";
        case N::PageUp:
            return "PgUp";
        case N::PageDown:
            return "PgDn";
        case N::Home:
            return "Home";
        case N::End:
            return "End";
        case N::Function:
            return "F" + std::to_string(key.code);
        case N::Resize:
        case N::Other:
            break;
    }
    return "that key";
}

void CommandLine::open() {
    text_.clear();
    cursor_ = 0;
    // One past the newest entry stands for the fresh line, so the first Up brings the latest
    // command. The history itself survives reopening.
    historyAt_ = history_.size();
}

// Applies one key and tells whether the line is still open. Each branch keeps cursor_ between 0
// and the text's length, which the erase and insert calls rely on.
CommandLine::Outcome CommandLine::edit(const Key& key) {
    using N = Key::Name;
    bool enter = key.name == N::Enter || key.is('\n') || key.is('\r');
    bool escape = key.name == N::Escape || key.is(27);
    bool backspace = key.name == N::Backspace || key.is(kDeleteByte) || key.is(kBackspaceByte);
    if (escape) {
        text_.clear();
        cursor_ = 0;
        return Outcome::Cancelled;
    }
    if (enter) {
        // Saved before the text is cleared, because handleKey() fetches it through submitted()
        // after this returns.
        submitted_ = text_;
        // Empty lines are not remembered, nor is a command equal to the one just before it; an
        // older duplicate is kept again.
        if (!text_.empty() && (history_.empty() || history_.back() != text_)) {
            history_.push_back(text_);
        }
        historyAt_ = history_.size();
        text_.clear();
        cursor_ = 0;
        return Outcome::Submitted;
    }
    if (backspace) {
        if (cursor_ > 0) {
            // The cursor steps back first: in "abc" with the cursor at 2, the b goes and the
            // cursor stands at 1.
            text_.erase(--cursor_, 1);
        }
    } else if (key.name == N::Delete) {
        if (cursor_ < text_.size()) {
            text_.erase(cursor_, 1);
        }
    } else if (key.name == N::Left) {
        cursor_ -= cursor_ > 0 ? 1 : 0;
    } else if (key.name == N::Right) {
        cursor_ += cursor_ < text_.size() ? 1 : 0;
    } else if (key.name == N::Home || key.is(1)) {  // Ctrl-A as well
        cursor_ = 0;
    } else if (key.name == N::End || key.is(5)) {  // Ctrl-E as well
        cursor_ = text_.size();
    } else if (key.is(kCtrlU)) {  // the line before the cursor
        // What follows the cursor stays: "abc def" with the cursor at 4 becomes "def".
        text_.erase(0, cursor_);
        cursor_ = 0;
    } else if (key.name == N::Up && historyAt_ > 0) {
        // With two entries and historyAt_ at 2, Up shows entry 1, then 0. At the oldest the
        // condition fails, no later branch takes the key, and the line stays as it is.
        text_ = history_[--historyAt_];
        cursor_ = text_.size();
    } else if (key.name == N::Down && historyAt_ < history_.size()) {
        ++historyAt_;
        // Stepping past the newest entry gives an empty line; text typed before the first Up is
        // not brought back.
        text_ = historyAt_ < history_.size() ? history_[historyAt_] : "";
        cursor_ = text_.size();
    } else if (key.name == N::Character && key.code >= 0x20 && key.code < 0x7f &&
               text_.size() < kMaxLength) {
        text_.insert(cursor_++, 1, static_cast<char>(key.code));
    }
    return Outcome::Editing;
}

// The checks run from the outermost state inwards: resize and redraw, a screen too small, the
// help, the command line, then the panel's own keys. Their order decides who gets a key, so moving
// one changes what keys do.
Action handleKey(PanelSession& session, PanelControls& c, const Key& key, SessionTime now) {
    using N = Key::Name;
    if (key.name == N::Resize) {
        return act(Action::Kind::None);
    }
    // Tested ahead of all the states below, so the redraw works on a screen marked too small and
    // while a command is being typed.
    if (key.is(kCtrlL)) {
        return act(Action::Kind::Redraw);
    }
    if (!session.visible()) {
        // The screen says it is too small: nothing typed now may act unseen.
        return act(isQuit(key) ? Action::Kind::Quit : Action::Kind::None);
    }
    if (c.helpOpen) {
        c.helpOpen = false;
        // These keys only close the help. A 5 closes it and is typed on the keypad as well; a q
        // closes it and quits.
        if (key.name == N::Escape || key.is(27) || opensHelp(key)) {
            return act(Action::Kind::None);
        }
        // Any other key closes the help and does what it does.
    }
    // While open, the command line gets every key that reaches this point, so digits, s and ? are
    // text here and never get to the keypad.
    if (c.commandOpen) {
        switch (c.command.edit(key)) {
            case CommandLine::Outcome::Editing:
                return act(Action::Kind::None);
            case CommandLine::Outcome::Cancelled:
                c.commandOpen = false;
                return act(Action::Kind::None);
            case CommandLine::Outcome::Submitted:
                c.commandOpen = false;
                if (c.command.submitted().empty()) {
                    return act(Action::Kind::None);
                }
                return {Action::Kind::Command, c.command.submitted()};
        }
    }
    // One row less than the pane, so a row of the old page stays in view: 10 gives 9. The lower
    // bound keeps the paging keys moving in a tiny pane.
    int page = std::max(1, c.consolePage - 1);
    if (isQuit(key)) {
        return act(Action::Kind::Quit);
    }
    if (opensHelp(key)) {
        c.helpOpen = true;
    } else if (key.is(':')) {
        // A negative index means the session has no peer; the command line then stays closed and a
        // hint says why.
        if (session.peerIndex() >= 0) {
            c.commandOpen = true;
            c.command.open();
        } else {
            session.hint("This session has no peer to take commands.", now);
        }
    } else if (key.name == N::Up) {
        // No upper limit here: consoleWindow() cuts the value to the rows there are.
        c.scroll += 1;
    } else if (key.name == N::Down) {
        c.scroll = std::max(0, c.scroll - 1);
    } else if (key.name == N::PageUp) {
        c.scroll += page;
    } else if (key.name == N::PageDown) {
        c.scroll = std::max(0, c.scroll - page);
    } else if (key.name == N::Home) {
        // Far more rows than the log can fill, so consoleWindow() cuts it to the top, yet low
        // enough that adding the newly arrived rows there does not overflow an int.
        c.scroll = 1 << 30;
    } else if (key.name == N::End) {
        c.scroll = 0;
    } else if ((key.is('s') || key.is('S')) && (session.lockEnded() || session.anyProgramEnded())) {
        return act(Action::Kind::StartAgain);
    } else if (key.name == N::Character && key.code > 0 && key.code < 0x80 &&
               support::isKeypadKey(static_cast<char>(key.code))) {
        session.typeKey(static_cast<char>(key.code), now);
    } else if (key.name != N::Escape && !key.is(27)) {  // Escape: nothing to cancel here
        session.hint(keyName(key) + " is not on the keypad: 0-9 digit, L lock, R reset; ? help.",
                     now);
    }
    return act(Action::Kind::None);
}

// Gives the full help only if all of it fits, otherwise the brief one, cut to the rows available.
std::vector<std::string> helpLines(bool peer, int width, int rows) {
    std::vector<std::string> full = {
        "Keys",
        "  0-9        a digit of the code",
        "  L          lock the door with the four digits entered",
        "  R          reset: clears the entry (the bell rings)",
    };
    if (peer) {
        full.push_back("  :          a command for the peer (help lists them)");
    }
    for (const char* l : {
             "  Up Down PgUp PgDn Home End   scroll the console",
             "  s          start again once a program has ended",
             "  q F10      quit, stopping the programs started",
             "  Ctrl-L     draw the screen again",
             "Display",
             "  ---1 --12 -123 1234   the digits entered so far",
             "  ----       the entry was cleared",
             "  ---- and the code in turn   the door is locking",
             "  WAIT       third wrong code in a row: no keys, 10 s;",
             "             keys typed meanwhile are handled afterwards",
             "Keys go to 127.0.0.1:9000, texts come to :9001.",
         }) {
        full.push_back(l);
    }
    // A single line too wide rejects the whole text. Sizes in bytes serve as columns because the
    // lines are plain ASCII.
    bool fits = static_cast<int>(full.size()) <= rows;
    for (const std::string& l : full) {
        fits = fits && static_cast<int>(l.size()) <= width;
    }
    if (fits) {
        return full;
    }
    std::vector<std::string> brief = {"0-9 digit  L lock  R reset"};
    if (peer) {
        brief.push_back(": peer command  ? this help");
    }
    for (const char* l : {
             "Up Down PgUp PgDn Home End: console",
             "s start again  q F10 quit",
             "Ctrl-L draw the screen again",
             "---1..1234 the digits so far",
             "---- cleared; with the code: locking",
             "WAIT 3rd wrong code: 10 s no keys",
             "Keys: 127.0.0.1:9000, texts: :9001",
         }) {
        brief.push_back(l);
    }
    if (static_cast<int>(brief.size()) > rows) {
        // Cut from the end, so the keys, listed first, outlast the notes on the display. A
        // negative row count is taken as 0.
        brief.resize(static_cast<size_t>(std::max(0, rows)));
    }
    return brief;
}

}  // namespace panel
