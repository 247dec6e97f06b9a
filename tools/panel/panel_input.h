// The panel's keys, whatever view reads them: a key as a name (the terminal
// view maps its key codes to these, a web view would map the browser's), the
// line editor of the ':' command line, and what each key does to the session
// and to what the user looks at (help, command line, console scrolling).
//
//   PanelControls controls;
//   Action a = handleKey(session, controls, Key::character('1'), now);
//   if (a.kind == Action::Kind::Quit) ...
#pragma once

#include <string>
#include <vector>

#include "panel_session.h"

namespace panel {

struct Key {
    enum class Name {
        Character,  // `code` is the byte typed (control characters included)
        Enter,
        Escape,
        Backspace,
        Delete,
        Up,
        Down,
        Left,
        Right,
        PageUp,
        PageDown,
        Home,
        End,
        Function,  // `code` is its number: F1 is 1
        Resize,    // the screen changed size
        Other,     // a key of no name here
    };
    Name name = Name::Other;
    int code = 0;

    static Key character(int c) { return {Name::Character, c}; }
    static Key named(Name n) { return {n, 0}; }
    static Key function(int n) { return {Name::Function, n}; }
    bool is(char c) const { return name == Name::Character && code == c; }
    bool operator==(const Key& o) const { return name == o.name && code == o.code; }
};

// The key in words, as the user knows it: "'x'", "Space", "Enter", "Up",
// "F10", "Ctrl-L".
std::string keyName(const Key& key);

// The ':' line: a text with a cursor, and the lines sent before.
class CommandLine {
  public:
    enum class Outcome { Editing, Submitted, Cancelled };
    static constexpr size_t kMaxLength = 4096;

    void open();
    // One key on the line. Submitted: the line is in submitted() and kept in
    // the history; Cancelled: the line was given up (Escape).
    Outcome edit(const Key& key);

    const std::string& text() const { return text_; }
    size_t cursor() const { return cursor_; }
    const std::string& submitted() const { return submitted_; }

  private:
    std::string text_;
    size_t cursor_ = 0;
    std::string submitted_;
    std::vector<std::string> history_;
    size_t historyAt_ = 0;
};

// What the user is looking at, beside the session itself.
struct PanelControls {
    bool helpOpen = false;
    bool commandOpen = false;
    CommandLine command;
    int scroll = 0;       // console rows hidden below the view
    int consolePage = 1;  // the console's rows shown, for PgUp and PgDn
};

// The help's lines for a box `width` columns wide and `rows` high: in full
// where it fits, in short otherwise, cut to `rows`; never more than that, so
// that it never needs scrolling and any key can close it. `peer`: the
// panel has a peer that takes commands after ':'.
std::vector<std::string> helpLines(bool peer, int width, int rows);

// What the view must do after a key, beyond drawing the session again.
struct Action {
    enum class Kind {
        None,
        Quit,
        Redraw,      // the whole screen afresh (Ctrl-L)
        StartAgain,  // stop every program and start them again
        Command,     // send `command` to the peer
    };
    Kind kind = Kind::None;
    std::string command;
};

// Does what `key` means. A key that closes the help does what it does
// besides (only Escape and the help keys just close it); while the session
// cannot be seen, only quitting and redrawing are taken.
Action handleKey(PanelSession& session, PanelControls& controls, const Key& key, SessionTime now);

}  // namespace panel
