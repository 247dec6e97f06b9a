// The interactive panel: one loop over the keyboard, the display socket and
// the consoles of the started programs, redrawing the whole screen.
#include "panel_screen.h"

#include <curses.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <deque>

#include "panel_font.h"

namespace panel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs the panel's screen: each pass of the loop in runScreen draws everything from State, waits
// in poll, then lets keys, display texts and console output change State. Typed keys go into
// pendingKeys and leave through sendDueKey at a fixed gap, while texts from the lock set the
// display and its console output sets the door. The drawing functions choose a layout by terminal
// size and also correct scroll positions that key handling leaves out of range. The flag set by
// the signal handler ends the loop, so that the terminal is restored on the way out.
volatile std::sig_atomic_t stopRequested = 0;

// A signal handler may do very little, so it just sets the flag. The loop sees it at its next
// test, and poll comes back early when a signal interrupts it.
void onSignal(int) {
    stopRequested = 1;
}

// The full layout needs this much; the compact one the minimum.
constexpr int kFullColumns = 80;
constexpr int kFullRows = 24;
constexpr int kMinColumns = 40;
constexpr int kMinRows = 12;

constexpr auto kHintFor = std::chrono::seconds(4);
constexpr auto kUnansweredAfter = std::chrono::seconds(1);
constexpr int kWaitSeconds = 10;  // how long the lock shows WAIT
// At one key every 40 ms (kDefaultKeyGapMs) a full queue takes 4096 x 40 ms, about 164 seconds, to
// send. Keys beyond it are dropped.
constexpr size_t kMaxPendingKeys = 4096;

enum class Door { Unknown, Open, Locked };

// The values are curses pair numbers and start at 1 because pair 0 is curses' own default.
// kFirstLabelColour must stay last: startColours fills the pairs from it upward, 3 to 7 with five
// label colours.
enum Colour : short {
    kBannerColour = 1,  // the lock has ended
    kPanelColour,       // the panel's own console lines
    kFirstLabelColour,  // then one a program, in turn
};
constexpr short kLabelColours[] = {COLOR_CYAN, COLOR_GREEN, COLOR_YELLOW, COLOR_MAGENTA,
                                   COLOR_BLUE};
constexpr int kLabelColourCount = sizeof kLabelColours / sizeof kLabelColours[0];

struct Received {
    std::string text;
    std::string wallTime;  // HH:MM:SS.mmm
};

// What the drawing and input functions share. lockIndex, peerIndex and the positions in sourceOf
// count programs, while panelSource and the values in sourceOf are console sources; the two must
// not be mixed. An index of -1 means there is none.
struct State {
    std::string title;
    std::string display;  // the last text, or empty before any
    std::deque<Received> recent;
    int keysSent = 0;
    int sendFailures = 0;
    char lastKey = 0;
    // The time the key left the queue, not when it was typed. While it is later than lastTextAt,
    // the key counts as unanswered; the equal starting values mean that nothing is.
    Clock::time_point lastKeyAt{};
    Clock::time_point lastTextAt{};
    std::deque<char> pendingKeys;  // typed or pasted, sent one a gap
    Clock::time_point lastSendAt{};

    ConsoleLog console;
    std::vector<int> sourceOf;  // console source of each program
    int panelSource = -1;
    int lockIndex = -1;  // the program that is the lock
    int peerIndex = -1;  // the program that takes commands
    bool hasConsole = false;

    Door door = Door::Unknown;
    // A guess made when L is sent, before the lock confirms it. The console line for a locked
    // door, a WAIT text, the lock's end, a restart or three seconds clear it.
    bool locking = false;
    Clock::time_point lockingSince{};
    bool waiting = false;
    Clock::time_point waitSince{};

    std::string hint;
    Clock::time_point hintAt{};

    bool lockEnded = false;
    std::string lockEndNotice;
    std::string lockLastLine;
    bool someEnded = false;

    bool helpOpen = false;
    int helpScroll = 0;
    bool commandOpen = false;
    std::string command;
    std::vector<std::string> history;
    size_t historyAt = 0;

    int scroll = 0;  // console rows hidden below the view
    int lastTotalRows = 0;
    bool colours = false;
};

// Local time for people to read; intervals are measured on Clock, which does not jump when the
// system time is set. Milliseconds are cut, not rounded: 42,900,000 ns gives ".042".
std::string wallClock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                  local.tm_sec, now.tv_nsec / 1000000);
    return text;
}

// A display text with unprintable bytes shown as '?'.
std::string printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f)
                   ? c
                   : '?';
    }
    return out;
}

attr_t colour(const State& s, short pair, attr_t otherwise = A_BOLD) {
    return s.colours ? COLOR_PAIR(pair) : otherwise;
}

attr_t sourceColour(const State& s, int source) {
    if (source == s.panelSource) {
        return colour(s, kPanelColour) | A_BOLD;
    }
    // Sources past the fifth reuse colours: source 6 gives 3 + 6 % 5 = pair 4, the same as source
    // 1.
    return colour(s, static_cast<short>(kFirstLabelColour + source % kLabelColourCount));
}

// Writes `text` at (y, x), cut at `width` columns and at the screen's edge.
void put(int y, int x, const std::string& text, attr_t attr = A_NORMAL, int width = -1) {
    // A start outside the screen is skipped, so callers can compute positions without checking
    // them against a small terminal. A negative width, not just -1, sets no limit but the screen's
    // edge.
    if (y < 0 || y >= LINES || x < 0 || x >= COLS) {
        return;
    }
    int room = COLS - x;
    if (width >= 0 && width < room) {
        room = width;
    }
    attron(attr);
    mvaddnstr(y, x, text.c_str(), room);
    attroff(attr);
}

void box(int top, int left, int height, int width, const std::string& label,
         attr_t labelAttr = A_BOLD) {
    if (width < 2 || height < 2) {
        return;
    }
    std::string edge = "+" + std::string(static_cast<size_t>(width - 2), '-') + "+";
    put(top, left, edge);
    put(top + height - 1, left, edge);
    for (int y = top + 1; y < top + height - 1; ++y) {
        put(y, left, "|");
        put(y, left + width - 1, "|");
    }
    // The label starts two columns in and gets width - 4 columns, so both corners stay visible. At
    // the smallest width allowed, 7, three columns remain.
    if (!label.empty() && width > 6) {
        put(top, left + 2, " " + label + " ", labelAttr, width - 4);
    }
}

// Rows of `text` wrapped to `width`, at most `most`.
std::vector<std::string> wrapped(const std::string& text, int width, size_t most) {
    std::vector<std::string> rows = wrapText(text, width);
    if (rows.size() > most) {
        rows.resize(most);
    }
    return rows;
}

// What the lock is doing, or what the last key did, for the status line.
std::string statusText(const State& s, attr_t& attr) {
    // The first test that holds wins, so their order decides what the user sees when several are
    // true: a fresh hint hides even the notice that the lock has ended. attr is set before any
    // return.
    auto now = Clock::now();
    attr = A_NORMAL;
    if (!s.hint.empty() && now - s.hintAt < kHintFor) {
        attr = A_BOLD;
        return s.hint;
    }
    if (s.lockEnded) {
        attr = colour(s, kBannerColour) | A_BOLD;
        return "The lock has ended: keys are not sent. s starts the session again, q quits.";
    }
    if (s.pendingKeys.size() > 1) {
        return "Sending " + std::to_string(s.pendingKeys.size()) + " keys, one every " +
               std::to_string(kDefaultKeyGapMs) + " ms, as the lock can take them.";
    }
    if (s.waiting) {
        // Whole seconds are cut, so 3.9 s into the wait shows 10 - 3 = 7. The state lasts until a
        // text other than WAIT arrives, which can be after the count has run out, hence the floor
        // at 0.
        long left = kWaitSeconds -
                    std::chrono::duration_cast<std::chrono::seconds>(now - s.waitSince).count();
        std::string status = "WAIT: third wrong code; the lock takes keys again in " +
                             std::to_string(left > 0 ? left : 0) + " s.";
        if (s.lastKeyAt > s.waitSince) {
            status += " Keys typed now are kept and handled then (8 of each kind at most).";
        }
        return status;
    }
    if (s.locking) {
        return "The door is locking: the display flashes the code, keys wait until it is done.";
    }
    // Needs both a key sent after the last text and a second gone by, so that the line does not
    // flicker between a key and its normal reply.
    bool unanswered = s.lastKeyAt > s.lastTextAt && now - s.lastKeyAt > kUnansweredAfter;
    if (s.display.empty() && s.keysSent == 0) {
        attr = A_BOLD;
        return s.hasConsole ? "Type a key: the lock answers on the display."
                            : "Waiting: no lock has answered yet. Type a key.";
    }
    if (s.display.empty() && unanswered) {
        attr = A_BOLD;
        return "No lock has answered yet: is it running?";
    }
    if (unanswered && (s.lastKey == 'L' || s.lastKey == 'l') && s.door == Door::Locked) {
        return "L does nothing while the door is locked: type the code to open it.";
    }
    if (unanswered) {
        return "No answer to the last key yet.";
    }
    switch (s.door) {
        case Door::Open:
            return "Door open: four digits, then L, lock it with that code.";
        case Door::Locked:
            return "Door locked: type its four-digit code to open it.";
        case Door::Unknown:
            break;
    }
    return "Keys sent: " + std::to_string(s.keysSent);
}

std::string legend(const State& s) {
    std::string text = COLS >= 60 ? "0-9 digit  L lock  R reset  ? help" : "0-9 L R  ? help";
    if (s.peerIndex >= 0) {
        text += "  : peer";
    }
    return text + "  q quit";
}

std::string doorLine(const State& s) {
    std::string text;
    // Tested first because s.door still holds what the lock last said before it ended.
    if (s.lockEnded) {
        return "door: unknown, the lock has ended";
    }
    switch (s.door) {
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
    text += "   keys sent: " + std::to_string(s.keysSent);
    if (s.sendFailures > 0) {
        text += " (" + std::to_string(s.sendFailures) + " could not be sent)";
    }
    return text;
}

// Room for four characters. Each glyph dot takes two columns because a terminal cell is about half
// as wide as it is high, and each character is followed by two blank columns.
constexpr int kDisplayWidth = 4 * (kGlyphColumns * 2 + 2) + 2;  // cells two columns wide
constexpr int kDisplayHeight = kGlyphRows + 2;

// Where the display was, once the lock has ended: what happened and what to do.
void drawEndedBanner(const State& s, int top, int left, int width, int rows) {
    attr_t red = colour(s, kBannerColour) | A_BOLD;
    std::vector<std::string> lines = {"THE LOCK HAS ENDED", s.lockEndNotice};
    if (!s.lockLastLine.empty()) {
        lines.push_back("its last line: " + s.lockLastLine);
    }
    lines.push_back("s: start the session again   q: quit");
    std::vector<std::string> shown;
    for (const std::string& l : lines) {
        for (const std::string& r : wrapText(l, width)) {
            shown.push_back(r);
        }
    }
    int y = top + std::max(0, (rows - static_cast<int>(shown.size())) / 2);
    for (size_t i = 0; i < shown.size() && y < top + rows; ++i, ++y) {
        put(y, left, shown[i], i == 0 ? (red | A_REVERSE) : red, width);
    }
}

void drawDisplay(const State& s, int top, int left) {
    if (s.lockEnded) {
        box(top, left, kDisplayHeight, kDisplayWidth + 2, "display: the lock has ended",
            colour(s, kBannerColour) | A_BOLD);
        drawEndedBanner(s, top + 1, left + 2, kDisplayWidth - 2, kDisplayHeight - 2);
        return;
    }
    box(top, left, kDisplayHeight, kDisplayWidth + 2,
        s.display.empty() ? "display" : "display: " + printable(s.display));
    // The glyph area holds exactly four characters: a short text such as "12" is padded to "12  "
    // and a longer one is cut, though the box label is given the whole text.
    std::string shown = s.display.empty() ? "    " : printable(s.display).substr(0, 4);
    shown.resize(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const Glyph& g = glyphOf(shown[static_cast<size_t>(i)]);
        int x = left + 2 + i * (kGlyphColumns * 2 + 2);
        for (int row = 0; row < kGlyphRows; ++row) {
            for (int col = 0; col < kGlyphColumns; ++col) {
                bool lit = g[static_cast<size_t>(row)][col] == '#';
                put(top + 1 + row, x + col * 2, "  ", lit ? A_REVERSE : A_NORMAL);
            }
        }
    }
    if (s.display.empty()) {
        put(top + kDisplayHeight / 2, left + 8, "no display text received yet", A_DIM);
    }
}

void drawRecent(const State& s, int top, int left, int width, int height) {
    box(top, left, height, width, "recent texts");
    int y = top + 1;
    for (auto it = s.recent.rbegin(); it != s.recent.rend() && y < top + height - 1; ++it, ++y) {
        put(y, left + 2, it->wallTime + "  " + printable(it->text), A_NORMAL, width - 4);
    }
    if (s.recent.empty()) {
        put(top + 1, left + 2, "(none yet)", A_DIM, width - 4);
    }
}

void drawKeypad(const State& s, int top, int left) {
    const char* rows[] = {"123", "456", "789", "L0R"};
    bool flash = s.lastKey != 0 && Clock::now() - s.lastKeyAt < milliseconds(300);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 3; ++c) {
            char key = rows[r][c];
            bool hit = flash && (s.lastKey == key || s.lastKey == key + ('a' - 'A'));
            put(top + r, left + c * 6, std::string("[ ") + key + " ]",
                s.lockEnded ? A_DIM : (hit ? A_REVERSE : A_BOLD));
        }
    }
}

// The console pane in the box at rows [top, top + height): each line under
// its program's label, wrapped, the newest at the bottom unless scrolled.
void drawConsole(State& s, int top, int height) {
    if (height < 3) {
        return;
    }
    int inner = COLS - 4;
    int labelWidth = 0;
    for (size_t i = 0; i < s.console.sources(); ++i) {
        labelWidth = std::max(labelWidth, static_cast<int>(s.console.label(int(i)).size()));
    }
    // With 80 columns inner is 76, and a longest label of 9 leaves 76 - 9 - 1 = 66 for text. With
    // 40 columns and a label of 24 it would be 11, under 12, so the labels give way and each entry
    // starts with a coloured ">" instead.
    int textWidth = inner - labelWidth - 1;
    if (textWidth < 12) {  // too narrow for labels: the colour still tells them apart
        labelWidth = -1;
        textWidth = inner;
    }
    struct Row {
        int source;
        bool first;
        std::string text;
        attr_t attr;
    };
    std::vector<Row> rows;
    for (const ConsoleEntry& e : s.console.lines()) {
        std::string text = e.text;
        if (e.repeats > 1) {
            text += "  (x" + std::to_string(e.repeats) + ")";
        }
        attr_t attr = e.bell ? A_DIM : A_NORMAL;
        bool first = true;
        for (const std::string& r : wrapText(text, textWidth)) {
            rows.push_back({e.source, first, r, attr});
            first = false;
        }
    }
    int view = height - 2;
    int total = static_cast<int>(rows.size());
    if (s.scroll > 0) {
        // New rows push the old ones up, so the distance to the bottom grows by the same number:
        // with scroll 5 and 3 new rows it becomes 8, and the same rows stay in view. At scroll 0
        // nothing is added and the view follows the newest row.
        s.scroll += total - s.lastTotalRows;  // keep the view on what the user scrolled to
    }
    s.lastTotalRows = total;
    // Brings back values handleKey left too large, such as 1 << 30 from Home. With fewer rows than
    // the view holds, total - view is negative and the outer max gives 0.
    s.scroll = std::max(0, std::min(s.scroll, total - view));

    std::string label = "console";
    if (s.scroll > 0) {
        label += ": " + std::to_string(s.scroll) + " more lines below (End)";
    }
    box(top, 0, height, COLS, label);
    std::string keys = " PgUp/PgDn Home/End scroll ";
    if (static_cast<int>(keys.size()) + 4 < COLS && !s.commandOpen) {
        put(top + height - 1, COLS - 2 - static_cast<int>(keys.size()), keys, A_DIM);
    }
    if (!s.hasConsole) {
        put(top + 1, 2,
            "(the panel started no program; run `make run` to see the lock's console here)", A_DIM,
            inner);
        return;
    }
    // With 100 rows, a view of 10 and scroll 5, first is 85: rows 85 to 94 show, and 95 to 99 are
    // the 5 below.
    int first = std::max(0, total - view - s.scroll);
    for (int i = 0; i < view && first + i < total; ++i) {
        const Row& r = rows[static_cast<size_t>(first + i)];
        int x = 2;
        if (labelWidth >= 0) {
            if (r.first) {
                put(top + 1 + i, x, s.console.label(r.source), sourceColour(s, r.source));
            }
            x += labelWidth + 1;
        } else {
            put(top + 1 + i, 1, r.first ? ">" : " ", sourceColour(s, r.source));
        }
        put(top + 1 + i, x, r.text, r.attr, textWidth);
    }
}

// The command line for the peer, on the screen's last row.
void drawCommandLine(const State& s) {
    std::string prompt = "peer> ";
    int room = COLS - 2 - static_cast<int>(prompt.size());
    std::string shown = s.command;
    // A command that does not fit shows its end, where typing goes on. At 40 columns room is 40 -
    // 2 - 6 = 32, so a 50-character command is cut from position 19, leaving its last 31
    // characters.
    if (room > 0 && static_cast<int>(shown.size()) >= room) {
        shown = shown.substr(shown.size() - static_cast<size_t>(room) + 1);
    }
    move(LINES - 1, 0);
    clrtoeol();
    put(LINES - 1, 0, prompt, A_BOLD);
    put(LINES - 1, static_cast<int>(prompt.size()), shown);
    put(LINES - 1, COLS - 1, "");
    // Must come last: refresh leaves the cursor where the last move put it, and each put shifts
    // it.
    move(LINES - 1, std::min(COLS - 1, static_cast<int>(prompt.size() + shown.size())));
}

std::vector<std::string> helpLines(const State& s) {
    std::vector<std::string> lines = {
        "Keys",
        "  0-9        a digit of the code",
        "  L          lock: with the door open and four digits",
        "             entered, stores them as the code and locks",
        "  R          reset: clears the entry (the bell rings)",
    };
    if (s.peerIndex >= 0) {
        lines.push_back("  :          a command for the peer (help lists them)");
    }
    std::vector<std::string> rest = {
        "  PgUp PgDn  scroll the console (Home, End: its ends)",
        "  s          start the session again once a program ends",
        "  q          quit, stopping the programs started",
        "Display",
        "  ---1 --12 -123 1234   the digits entered so far",
        "  ----       the entry was cleared",
        "  ---- and the code in turn   the door is locking",
        "  WAIT       third wrong code in a row: no keys for 10 s;",
        "             keys typed meanwhile are handled afterwards",
        "Keys go to 127.0.0.1:9000, texts come to :9001.",
    };
    lines.insert(lines.end(), rest.begin(), rest.end());
    return lines;
}

void drawHelp(State& s) {
    int width = std::min(COLS, 64);
    // Lines too long for a narrow terminal go on under their text.
    std::vector<std::string> lines;
    for (const std::string& l : helpLines(s)) {
        int room = width - 4;
        // 13 is the column where the descriptions in helpLines start, so continued rows line up
        // under them. Lines without the two leading spaces, such as headings, get 2.
        int indent = l.compare(0, 2, "  ") == 0 ? 13 : 2;
        std::vector<std::string> rows = wrapText(l, room);
        lines.push_back(rows[0]);
        if (rows.size() > 1) {
            // Relies on the first row being an unchanged start of l, since its length tells how
            // much is already shown. The remainder is wrapped again because the indent leaves it
            // fewer columns.
            std::string rest = l.substr(rows[0].size());
            rest.erase(0, rest.find_first_not_of(' '));
            for (const std::string& r : wrapText(rest, room - indent)) {
                lines.push_back(std::string(static_cast<size_t>(indent), ' ') + r);
            }
        }
    }
    // Three rows go to the two edges and the closing hint. As height is at most lines.size() + 3,
    // view is at most lines.size(), and once helpScroll is clamped below, every index in the
    // drawing loop is in range.
    int height = std::min(LINES, static_cast<int>(lines.size()) + 3);
    int top = (LINES - height) / 2;
    int left = (COLS - width) / 2;
    for (int y = top; y < top + height; ++y) {
        move(y, left);
        for (int x = 0; x < width; ++x) {
            addch(' ');
        }
    }
    int view = height - 3;
    s.helpScroll = std::max(0, std::min(s.helpScroll, static_cast<int>(lines.size()) - view));
    box(top, left, height, width, "help");
    for (int i = 0; i < view; ++i) {
        const std::string& l = lines[static_cast<size_t>(s.helpScroll + i)];
        put(top + 1 + i, left + 2, l, l[0] != ' ' ? A_BOLD : A_NORMAL, width - 4);
    }
    bool more = s.helpScroll + view < static_cast<int>(lines.size());
    put(top + height - 2, left + 2,
        more ? "PgDn: more, other keys close the help" : "Any key closes the help", A_DIM,
        width - 4);
}

void drawTooSmall() {
    std::string text = "The terminal is " + std::to_string(COLS) + "x" + std::to_string(LINES) +
                       "; the panel needs at least " + std::to_string(kMinColumns) + "x" +
                       std::to_string(kMinRows) + ". Enlarge it, or press q to quit.";
    std::vector<std::string> rows = wrapText(text, std::max(1, COLS - 2));
    int y = std::max(0, (LINES - static_cast<int>(rows.size())) / 2);
    for (const std::string& r : rows) {
        put(y++, 1, r, A_BOLD);
    }
}

void drawTitle(const State& s) {
    std::string right = "? help  q quit";
    int room = COLS - 2;
    if (COLS >= kFullColumns) {
        put(0, COLS - 1 - static_cast<int>(right.size()), right, A_DIM);
        room -= static_cast<int>(right.size()) + 2;
    }
    std::string title = s.title;
    attr_t attr = A_BOLD;
    if (s.lockEnded) {
        title = "the lock has ended - " + title;
        attr = colour(s, kBannerColour) | A_BOLD;
    }
    put(0, 1, title, attr, room);
}

// 80x24 and more: the display drawn large beside the recent texts, the
// keypad beside the status, the console below.
void drawFull(State& s) {
    drawTitle(s);
    drawDisplay(s, 1, 1);
    int recentLeft = kDisplayWidth + 4;
    drawRecent(s, 1, recentLeft, std::min(COLS - recentLeft - 1, 40), kDisplayHeight);
    // The keypad shares the next four rows with the legend, the door line and the status, which is
    // why the status is held to two rows.
    int row = kDisplayHeight + 1;
    drawKeypad(s, row, 3);
    int left = 25;
    int width = COLS - left - 1;
    put(row, left, legend(s), A_NORMAL, width);
    put(row + 1, left, doorLine(s), A_NORMAL, width);
    attr_t attr;
    std::vector<std::string> status = wrapped(statusText(s, attr), width, 2);
    for (size_t i = 0; i < status.size(); ++i) {
        put(row + 2 + static_cast<int>(i), left, status[i], attr, width);
    }
    drawConsole(s, row + 4, LINES - row - 4);
}

// Below 80x24: the display as one line of large-spaced characters, the
// keys in one line, the status, the console below.
void drawCompact(State& s) {
    drawTitle(s);
    int width = COLS - 4;
    if (s.lockEnded) {
        box(1, 0, 3, COLS, "display", colour(s, kBannerColour) | A_BOLD);
        put(2, 2, "THE LOCK HAS ENDED. s: start again, q: quit", colour(s, kBannerColour) | A_BOLD,
            width);
    } else {
        box(1, 0, 3, COLS, "display");
        std::string shown;
        if (s.display.empty()) {
            put(2, 2, "no display text received yet", A_DIM, width);
        } else {
            for (char c : printable(s.display)) {
                shown += std::string(" ") + c + " ";
            }
            put(2, 2, shown, A_REVERSE | A_BOLD, width);
            std::string before = " before:";
            // Starts at 2 because the newest entry is the text already on display. Going up to 6
            // gives at most five earlier ones, newest first.
            for (size_t i = 2; i <= s.recent.size() && i <= 6; ++i) {
                before += " " + printable(s.recent[s.recent.size() - i].text);
            }
            if (s.recent.size() > 1) {
                put(2, 3 + static_cast<int>(shown.size()), before, A_DIM,
                    width - 1 - static_cast<int>(shown.size()));
            }
        }
    }
    put(4, 1, legend(s), A_NORMAL, COLS - 2);
    attr_t attr;
    std::string status = statusText(s, attr);
    // This layout has no door line, so the door is put in front of the status.
    if (s.door != Door::Unknown && !s.lockEnded) {
        status = (s.door == Door::Open ? "[open] " : "[locked] ") + status;
    }
    std::vector<std::string> rows = wrapped(status, COLS - 2, 2);
    for (size_t i = 0; i < rows.size(); ++i) {
        put(5 + static_cast<int>(i), 1, rows[i], attr, COLS - 2);
    }
    drawConsole(s, 7, LINES - 7);
}

void draw(State& s) {
    // erase blanks just curses' own copy of the screen. refresh then sends what differs from the
    // last frame, so redrawing everything does not flicker.
    erase();
    curs_set(0);
    if (COLS < kMinColumns || LINES < kMinRows) {
        drawTooSmall();
    } else {
        if (COLS >= kFullColumns && LINES >= kFullRows) {
            drawFull(s);
        } else {
            drawCompact(s);
        }
        if (s.helpOpen) {
            drawHelp(s);
        } else if (s.commandOpen) {
            drawCommandLine(s);
            curs_set(1);
        }
    }
    refresh();
}

void setHint(State& s, const std::string& hint) {
    s.hint = hint;
    s.hintAt = Clock::now();
}

// Just these codes reach pasteOrTypeKey, and all fit in a char, so its cast from int loses
// nothing. Curses codes such as KEY_UP lie above them.
bool isPanelKey(int ch) {
    return (ch >= '0' && ch <= '9') || ch == 'L' || ch == 'l' || ch == 'R' || ch == 'r';
}

std::string keyName(int ch) {
    if (ch == '\n' || ch == '\r' || ch == KEY_ENTER) {
        return "Enter";
    }
    if (ch == ' ') {
        return "Space";
    }
    if (ch >= 0x21 && ch < 0x7f) {
        return std::string("'") + static_cast<char>(ch) + "'";
    }
    const char* name = keyname(ch);
    return name != nullptr ? name : "that key";
}

void pasteOrTypeKey(State& s, int ch) {
    if (s.lockEnded) {
        setHint(s, "The lock has ended: " + keyName(ch) +
                       " was not sent. s starts the session again, q quits.");
        return;
    }
    if (s.pendingKeys.size() < kMaxPendingKeys) {
        s.pendingKeys.push_back(static_cast<char>(ch));
    }
}

// Sends the next waiting key when its gap has passed; returns how long the
// loop may wait for other input before the next one is due.
int sendDueKey(State& s, PanelLink& link) {
    if (s.pendingKeys.empty()) {
        // Limits the wait even with nothing to send, so that the WAIT countdown, the key highlight
        // and expiring hints are redrawn without any input.
        return 200;
    }
    auto now = Clock::now();
    auto due = s.lastSendAt + milliseconds(kDefaultKeyGapMs);
    if (now < due) {
        // The cast cuts fractions: with 12.7 ms left it gives 12, and the added 1 keeps the loop
        // from waking just before the key is due.
        return static_cast<int>(std::chrono::duration_cast<milliseconds>(due - now).count()) + 1;
    }
    char key = s.pendingKeys.front();
    s.pendingKeys.pop_front();
    // The key has left the queue by now, so a failed send is counted and not tried again.
    if (link.sendKey(key)) {
        ++s.keysSent;
    } else {
        ++s.sendFailures;
    }
    bool lockKey = key == 'L' || key == 'l';
    bool fourDigits =
        s.display.size() == 4 && std::all_of(s.display.begin(), s.display.end(),
                                             [](char c) { return c >= '0' && c <= '9'; });
    // Locking is assumed only when the door is open and the last display text is four digits:
    // "1234" counts, "--12" does not. The status can then say so before the lock's console line
    // arrives.
    if (lockKey && s.door == Door::Open && fourDigits && !s.waiting) {
        s.locking = true;
        s.lockingSince = now;
    } else if (lockKey && s.door == Door::Locked && !s.waiting) {
        setHint(s, "L does nothing while the door is locked: type the code to open it.");
    }
    s.lastKey = key;
    s.lastKeyAt = now;
    s.lastSendAt = now;
    return s.pendingKeys.empty() ? 200 : kDefaultKeyGapMs;
}

void sendCommand(State& s, std::vector<std::unique_ptr<ConsoleProgram>>& programs) {
    // Copied first, as the command line is closed and emptied whatever becomes of the command.
    // peerIndex is valid here because handleKey opens the command line only when there is a peer.
    std::string command = s.command;
    s.command.clear();
    s.commandOpen = false;
    if (command.empty()) {
        return;
    }
    if (s.history.empty() || s.history.back() != command) {
        s.history.push_back(command);
    }
    s.historyAt = s.history.size();
    ConsoleProgram& peer = *programs[static_cast<size_t>(s.peerIndex)];
    int source = s.sourceOf[static_cast<size_t>(s.peerIndex)];
    if (!peer.running() || !peer.send(command)) {
        s.console.note(s.panelSource, "not sent to the peer (it has ended): " + command);
        return;
    }
    s.console.note(source, "> " + command);
}

void commandKey(State& s, int ch, std::vector<std::unique_ptr<ConsoleProgram>>& programs) {
    if (ch == 27) {  // Escape
        s.commandOpen = false;
        s.command.clear();
    } else if (ch == '\n' || ch == '\r' || ch == KEY_ENTER) {
        sendCommand(s, programs);
    } else if (ch == KEY_BACKSPACE || ch == 127 || ch == 8) {
        if (!s.command.empty()) {
            s.command.pop_back();
        }
    } else if (ch == 21) {  // Ctrl-U
        s.command.clear();
    } else if (ch == KEY_UP && s.historyAt > 0) {
        // With history a, b and historyAt 2, Up gives b, then a, then changes nothing more; Down
        // after b empties the line. What was typed before Up is not kept.
        s.command = s.history[--s.historyAt];
    } else if (ch == KEY_DOWN && s.historyAt < s.history.size()) {
        ++s.historyAt;
        s.command = s.historyAt < s.history.size() ? s.history[s.historyAt] : "";
    } else if (ch >= 0x20 && ch < 0x7f && s.command.size() < 4096) {
        s.command += static_cast<char>(ch);
    }
}

// The rows inside the console box, without its two edges. The sums must match where drawFull
// (kDisplayHeight + 5) and drawCompact (7) place the console, or the page keys would move by the
// wrong amount.
int consoleView() {
    if (COLS >= kFullColumns && LINES >= kFullRows) {
        return LINES - (kDisplayHeight + 5) - 2;
    }
    return LINES - 7 - 2;
}

void startAgain(State& s, std::vector<std::unique_ptr<ConsoleProgram>>& programs) {
    // All programs are stopped before the first is started, so no old one runs beside a new one.
    // Each stop can hold the loop for up to its grace time, and the screen stands still meanwhile.
    for (auto& p : programs) {
        p->stop();
    }
    s.console.note(s.panelSource, "starting the session again");
    for (size_t i = 0; i < programs.size(); ++i) {
        std::string error;
        if (!programs[i]->restart(error)) {
            s.console.note(s.panelSource, error);
        }
    }
    s.display.clear();
    s.recent.clear();
    s.lockEnded = false;
    s.someEnded = false;
    s.lockEndNotice.clear();
    s.lockLastLine.clear();
    s.door = s.lockIndex >= 0 ? Door::Open : Door::Unknown;
    s.waiting = false;
    s.locking = false;
    s.pendingKeys.clear();
    // Equal times make `unanswered` false in statusText, so a key sent to the old lock is not
    // reported as waiting for the new one.
    s.lastKeyAt = s.lastTextAt = Clock::time_point{};
    s.keysSent = 0;
    s.scroll = 0;
}

// Returns false when the user quits.
bool handleKey(State& s, int ch, std::vector<std::unique_ptr<ConsoleProgram>>& programs) {
    // Must come before the help test, where a resize would count as any other key and close the
    // help.
    if (ch == KEY_RESIZE) {
        return true;
    }
    // Open help, then an open command line, takes every other key. So q closes the help, is plain
    // text in a command, and quits only when neither is open.
    if (s.helpOpen) {
        if (ch == KEY_NPAGE || ch == KEY_DOWN || ch == ' ') {
            s.helpScroll += ch == KEY_DOWN ? 1 : 8;
        } else if (ch == KEY_PPAGE || ch == KEY_UP) {
            s.helpScroll = std::max(0, s.helpScroll - (ch == KEY_UP ? 1 : 8));
        } else {
            s.helpOpen = false;
        }
        return true;
    }
    if (s.commandOpen) {
        commandKey(s, ch, programs);
        return true;
    }
    // One row less than the view, so that a page keeps a row of the previous one. A terminal 12
    // rows high has a view of 12 - 7 - 2 = 3 and a page of 2.
    int page = std::max(1, consoleView() - 1);
    if (ch == 'q' || ch == 'Q') {
        return false;
    } else if (ch == '?' || ch == 'h' || ch == KEY_F(1)) {
        s.helpOpen = true;
        s.helpScroll = 0;
    } else if (ch == ':') {
        if (s.peerIndex >= 0) {
            s.commandOpen = true;
            s.command.clear();
            s.historyAt = s.history.size();
        } else {
            setHint(s, "This session has no peer to take commands.");
        }
    } else if (ch == KEY_PPAGE) {
        s.scroll += page;
    } else if (ch == KEY_NPAGE) {
        s.scroll = std::max(0, s.scroll - page);
    } else if (ch == KEY_HOME) {
        // Far above any real row count; drawConsole clamps it so that the oldest row is on top.
        s.scroll = 1 << 30;
    } else if (ch == KEY_END) {
        s.scroll = 0;
    } else if ((ch == 's' || ch == 'S') && (s.lockEnded || s.someEnded)) {
        // Reached only after a program has ended. While all of them run, s falls through to the
        // last branch and gets the hint about the keypad.
        startAgain(s, programs);
    } else if (isPanelKey(ch)) {
        pasteOrTypeKey(s, ch);
    } else if (ch != 27) {  // Escape: nothing to cancel here
        setHint(s, keyName(ch) + " is not on the keypad: 0-9 digit, L lock, R reset; ? help.");
    }
    return true;
}

void receiveTexts(State& s, PanelLink& link) {
    while (auto text = link.receive(0)) {
        if (s.lockEnded) {
            // Not from the lock this panel started: some other program on 9000.
            setHint(s, "A display text came from another program: " + printable(*text));
            continue;
        }
        s.display = *text;
        s.lastTextAt = Clock::now();
        s.recent.push_back({*text, wallClock()});
        if (s.recent.size() > 50) {
            s.recent.pop_front();
        }
        if (*text == "WAIT") {
            s.waiting = true;
            s.waitSince = s.lastTextAt;
            s.locking = false;
        } else {
            s.waiting = false;
        }
    }
    if (s.locking && Clock::now() - s.lockingSince > std::chrono::seconds(3)) {
        s.locking = false;  // the door line never came
    }
}

void readConsoles(State& s, std::vector<std::unique_ptr<ConsoleProgram>>& programs,
                  const std::vector<pollfd>& waits) {
    for (size_t i = 0; i < programs.size(); ++i) {
        auto& p = *programs[i];
        int source = s.sourceOf[i];
        // Entries 0 and 1 are the keyboard and the display socket, so program i is at i + 2.
        // revents dates from before the keys were handled, and s may have restarted the programs
        // since; read does not wait, so an outdated mark costs just an empty read.
        if (waits[i + 2].revents != 0 && p.descriptor() >= 0) {
            int bellsBefore = s.console.bells();
            std::string bytes = p.read();
            s.console.append(source, bytes);
            if (s.console.bells() != bellsBefore) {
                beep();
            }
            if (static_cast<int>(i) == s.lockIndex) {
                size_t locked = bytes.rfind("The door is LOCKED...");
                size_t open = bytes.rfind("The door is OPEN...");
                // One read can hold both phrases, so the one that comes last in the bytes decides:
                // OPEN followed by LOCKED gives Door::Locked.
                if (locked != std::string::npos && (open == std::string::npos || locked > open)) {
                    s.door = Door::Locked;
                    s.locking = false;
                } else if (open != std::string::npos) {
                    s.door = Door::Open;
                }
            }
        }
        std::string ended = p.endNotice();
        if (!ended.empty()) {
            // More output can be left than the 4096 bytes one read takes, so the terminal is
            // emptied before the end is noted. That puts the notice below the program's last
            // output and lets lastLine see all of it.
            while (p.descriptor() >= 0) {
                std::string rest = p.read();
                if (rest.empty()) {
                    break;
                }
                s.console.append(source, rest);
            }
            s.console.note(s.panelSource, ended);
            s.someEnded = true;
            if (static_cast<int>(i) == s.lockIndex) {
                s.lockEnded = true;
                s.lockEndNotice = ended;
                s.lockLastLine = s.console.lastLine(source);
                s.pendingKeys.clear();
                s.locking = s.waiting = false;
            } else {
                setHint(s, ended + "; s starts the session again.");
            }
        }
    }
}

std::string labelOf(const std::string& name) {
    const std::string prefix = "tumblerix-";
    return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
}

void startColours(State& s) {
    if (!has_colors()) {
        return;
    }
    start_color();
    use_default_colors();
    init_pair(kBannerColour, COLOR_RED, -1);
    init_pair(kPanelColour, COLOR_RED, -1);
    for (int i = 0; i < kLabelColourCount; ++i) {
        init_pair(static_cast<short>(kFirstLabelColour + i), kLabelColours[i], -1);
    }
    s.colours = true;
}

}  // namespace

int runScreen(PanelLink& link, std::vector<std::unique_ptr<ConsoleProgram>>& programs,
              const std::string& title) {
    State s;
    s.title = title;
    s.hasConsole = !programs.empty();
    for (size_t i = 0; i < programs.size(); ++i) {
        s.sourceOf.push_back(s.console.addSource(labelOf(programs[i]->name())));
        if (programs[i]->takesInput() && s.peerIndex < 0) {
            s.peerIndex = static_cast<int>(i);
        }
    }
    s.panelSource = s.console.addSource("panel");
    if (!programs.empty()) {
        // Roles go by position: the caller must pass the lock as the last program, and the first
        // one that takes input becomes the peer.
        s.lockIndex = static_cast<int>(programs.size() - 1);
        s.door = Door::Open;  // a lock starts with the door open
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGHUP, onSignal);
    std::signal(SIGPIPE, SIG_IGN);  // a peer that ended must not end the panel
    // Curses waits this many milliseconds after an Escape byte to tell the key from the start of
    // an arrow or function key sequence, so a lone Escape acts quickly.
    set_escdelay(50);
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    // getch returns ERR at once when no key is waiting, which ends the key loop below and leaves
    // the waiting to poll.
    nodelay(stdscr, TRUE);
    curs_set(0);
    startColours(s);

    bool running = true;
    int waitMs = 200;
    while (running && !stopRequested) {
        draw(s);
        // Built anew on each pass because a program's descriptor changes when it is closed or
        // restarted. poll skips an entry of -1 and sets its revents to 0.
        std::vector<pollfd> waits = {{0, POLLIN, 0}, {link.descriptor(), POLLIN, 0}};
        for (auto& p : programs) {
            waits.push_back({p->descriptor(), POLLIN, 0});
        }
        poll(waits.data(), waits.size(), waitMs);

        for (int ch; running && (ch = getch()) != ERR;) {
            running = handleKey(s, ch, programs);
        }
        waitMs = sendDueKey(s, link);
        // Comes before readConsoles, which can set lockEnded: the other way round, the lock's last
        // texts would be put down to another program.
        receiveTexts(s, link);
        readConsoles(s, programs, waits);
    }
    // Hands the terminal back. Returning does not stop the programs: the caller owns them, and the
    // ConsoleProgram destructor ends each one.
    endwin();
    return 0;
}

}  // namespace panel
