// The interactive panel in a terminal: one loop over the keyboard, the
// display socket and the consoles of the started programs, feeding the
// session and drawing it whole after each turn. Everything the session
// decides is in panel_session and panel_input; this file only draws and maps
// the terminal's keys.
#include "panel_screen.h"

#include <curses.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "panel_font.h"
#include "panel_input.h"
#include "panel_session.h"
#include "panel_turn.h"
#include "panel_web.h"
#include "printable.h"
#include "wire_facts.h"

namespace panel {

namespace {

// The full layout needs this much; the compact one the minimum.
constexpr int kFullColumns = 80;
constexpr int kFullRows = 24;
constexpr int kMinColumns = 40;
constexpr int kMinRows = 12;

const std::string kTitleHint = "? help  q quit";

// These are curses pair numbers. They start at 1 because pair 0 is the terminal's own colours, and
// kFirstLabelColour stays last because the label pairs run on from it, 3 to 7.
enum Colour : short {
    kBannerColour = 1,  // the lock has ended
    kPanelColour,       // the panel's own console lines
    kFirstLabelColour,  // then one a program, in turn
};
constexpr short kLabelColours[] = {COLOR_CYAN, COLOR_GREEN, COLOR_YELLOW, COLOR_MAGENTA,
                                   COLOR_BLUE};
constexpr int kLabelColourCount = sizeof kLabelColours / sizeof kLabelColours[0];

// What the terminal view keeps beside the session and the controls.
struct View {
    PanelSession& session;
    PanelControls& controls;
    std::string title;
    bool colours = false;
    int lastTotalRows = 0;  // console rows at the last draw, to keep a scrolled view still
    SessionTime now{};
};

// Without colours the emphasis falls back to `otherwise`, so a warning still stands out on a
// monochrome terminal.
attr_t colour(const View& v, short pair, attr_t otherwise = A_BOLD) {
    return v.colours ? COLOR_PAIR(pair) : otherwise;
}

attr_t sourceColour(const View& v, int source) {
    if (source == v.session.panelSource()) {
        return colour(v, kPanelColour) | A_BOLD;
    }
    // The five label colours repeat: source 6 gets pair 3 + 6 % 5 = 4, the same as source 1.
    return colour(v, static_cast<short>(kFirstLabelColour + source % kLabelColourCount));
}

attr_t statusAttr(const View& v, Status::Weight w) {
    switch (w) {
        case Status::Weight::Strong:
            return A_BOLD;
        case Status::Weight::Alarm:
            return colour(v, kBannerColour) | A_BOLD;
        case Status::Weight::Plain:
            break;
    }
    return A_NORMAL;
}

// Writes `text` at (y, x), cut at `width` columns and at the screen's edge.
void put(int y, int x, const std::string& text, attr_t attr = A_NORMAL, int width = -1) {
    // A start off the screen draws nothing, so the drawing functions need not check their
    // positions on a small terminal.
    if (y < 0 || y >= LINES || x < 0 || x >= COLS) {
        return;
    }
    int room = COLS - x;
    // A negative width, the default, leaves the screen's edge as the only limit.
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
    if (!label.empty() && width > 6) {
        // The label is cut at width - 4, which leaves a corner and one dash on either side of it.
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

std::string legend(const View& v) {
    std::string text = COLS >= 60 ? "0-9 digit  L lock  R reset  ? help" : "0-9 L R  ? help";
    if (v.session.peerIndex() >= 0) {
        text += "  : peer";
    }
    return text + "  q quit";
}

constexpr int kDisplayCharacters = static_cast<int>(support::kDisplayLength);
// A character takes two columns per glyph cell and a gap of two; the last 2 is one blank column
// inside each border. The borders are not counted, so the box is drawn kDisplayWidth + 2 wide.
constexpr int kDisplayWidth =
    kDisplayCharacters * (kGlyphColumns * 2 + 2) + 2;  // cells two columns wide
constexpr int kDisplayHeight = kGlyphRows + 2;

// Where the display was, once the lock has ended: what happened and what to do.
void drawEndedBanner(const View& v, int top, int left, int width, int rows) {
    const PanelSession& s = v.session;
    attr_t red = colour(v, kBannerColour) | A_BOLD;
    // The heading must stay first: the loop below reverses row 0 and no other.
    std::vector<std::string> lines = {"THE LOCK HAS ENDED", s.lockEndNotice()};
    if (!s.lockLastLine().empty()) {
        lines.push_back("its last line: " + s.lockLastLine());
    }
    lines.push_back("s: start the session again   q: quit");
    std::vector<std::string> shown;
    for (const std::string& l : lines) {
        for (const std::string& r : wrapText(l, width)) {
            shown.push_back(r);
        }
    }
    // Centred while it fits. A longer notice starts at the top, and the loop cuts it at `rows` so
    // that it stays inside the box.
    int y = top + std::max(0, (rows - static_cast<int>(shown.size())) / 2);
    for (size_t i = 0; i < shown.size() && y < top + rows; ++i, ++y) {
        put(y, left, shown[i], i == 0 ? (red | A_REVERSE) : red, width);
    }
}

void drawDisplay(const View& v, int top, int left) {
    const PanelSession& s = v.session;
    if (s.lockEnded()) {
        box(top, left, kDisplayHeight, kDisplayWidth + 2, "display: the lock has ended",
            colour(v, kBannerColour) | A_BOLD);
        drawEndedBanner(v, top + 1, left + 2, kDisplayWidth - 2, kDisplayHeight - 2);
        return;
    }
    // The text came as raw datagram bytes, so it passes through printable() before the terminal
    // sees it.
    std::string text = support::printable(s.display(), '?');
    box(top, left, kDisplayHeight, kDisplayWidth + 2,
        text.empty() ? "display" : "display: " + text);
    std::string shown = text.substr(0, support::kDisplayLength);
    // Padding with blanks lets the loop index a full display's worth of characters even when the
    // text is short or empty.
    shown.resize(support::kDisplayLength, ' ');
    for (int i = 0; i < kDisplayCharacters; ++i) {
        const Glyph& g = glyphOf(shown[static_cast<size_t>(i)]);
        int x = left + 2 + i * (kGlyphColumns * 2 + 2);
        for (int row = 0; row < kGlyphRows; ++row) {
            for (int col = 0; col < kGlyphColumns; ++col) {
                bool lit = g[static_cast<size_t>(row)][col] == '#';
                // A lit cell is two reversed spaces, which needs no colour support and looks
                // roughly square, as terminal cells are taller than wide.
                put(top + 1 + row, x + col * 2, "  ", lit ? A_REVERSE : A_NORMAL);
            }
        }
    }
    // Written after the glyphs, which would otherwise blank it out.
    if (text.empty()) {
        put(top + kDisplayHeight / 2, left + 8, "no display text received yet", A_DIM);
    }
}

void drawRecent(const View& v, int top, int left, int width, int height) {
    const auto& recent = v.session.recent();
    box(top, left, height, width, "recent texts");
    int y = top + 1;
    // Walks from the back of the list, so the newest text is on top and the oldest ones fall off
    // when the box is full.
    for (auto it = recent.rbegin(); it != recent.rend() && y < top + height - 1; ++it, ++y) {
        put(y, left + 2, it->wallTime + "  " + support::printable(it->text, '?'), A_NORMAL,
            width - 4);
    }
    if (recent.empty()) {
        put(top + 1, left + 2, "(none yet)", A_DIM, width - 4);
    }
}

void drawKeypad(const View& v, int top, int left) {
    const char* rows[] = {"123", "456", "789", "L0R"};
    std::optional<char> pressed = v.session.pressedKey(v.now);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 3; ++c) {
            char key = rows[r][c];
            // Upper-cased so that a typed 'l' lights the L key; the cast is there because toupper
            // is undefined for negative values.
            bool hit = pressed && std::toupper(static_cast<unsigned char>(*pressed)) == key;
            put(top + r, left + c * 6, std::string("[ ") + key + " ]",
                v.session.lockEnded() ? A_DIM : (hit ? A_REVERSE : A_BOLD));
        }
    }
}

// The console pane in the box at rows [top, top + height): each line under
// its program's label, wrapped, the newest at the bottom unless scrolled.
// The top row names its program even when it continues a line above it.
void drawConsole(View& v, int top, int height) {
    if (height < 3) {
        return;
    }
    const ConsoleLog& log = v.session.console();
    // A reference, not a copy: the position consoleWindow() settles on is written back, and the
    // next scrolling key starts from there.
    int& scroll = v.controls.scroll;
    int inner = COLS - 4;
    int labelWidth = 0;
    for (size_t i = 0; i < log.sources(); ++i) {
        labelWidth = std::max(labelWidth, static_cast<int>(log.label(int(i)).size()));
    }
    int textWidth = inner - labelWidth - 1;
    // At 40 columns `inner` is 36: a label of 23 leaves 12 for the text and is kept, one of 24
    // leaves 11 and the labels go. From here on a labelWidth of -1 means no labels.
    if (textWidth < 12) {  // too narrow for labels: the colour still tells them apart
        labelWidth = -1;
        textWidth = inner;
    }
    int view = height - 2;
    // The row total of the last draw goes in and the new one is stored for the next, so the two
    // statements after this call belong with it.
    ConsoleWindow window = consoleWindow(log, textWidth, view, scroll, v.lastTotalRows);
    scroll = window.scroll;
    v.lastTotalRows = window.total;

    std::string label = "console";
    if (scroll > 0) {
        label += ": " + std::to_string(scroll) + (scroll == 1 ? " more line" : " more lines") +
                 " below (End)";
    }
    box(top, 0, height, COLS, label);
    std::string keys = " Up/Down PgUp/PgDn Home/End scroll ";
    // The hint sits on the bottom border, which is the screen's last row, the one the command line
    // takes when open.
    if (static_cast<int>(keys.size()) + 4 < COLS && !v.controls.commandOpen) {
        put(top + height - 1, COLS - 2 - static_cast<int>(keys.size()), keys, A_DIM);
    }
    if (!v.session.hasPrograms()) {
        put(top + 1, 2,
            "(the panel started no program; run `make run` to see the lock's console here)", A_DIM,
            inner);
        return;
    }
    for (size_t i = 0; i < window.rows.size(); ++i) {
        const ConsoleRow& r = window.rows[i];
        int y = top + 1 + static_cast<int>(i);
        int x = 2;
        if (labelWidth >= 0) {
            if (r.named) {
                put(y, x, log.label(r.source), sourceColour(v, r.source));
            }
            x += labelWidth + 1;
        } else {
            // Without labels a '>' in the program's colour marks a named row, in the column
            // between the border and the text.
            put(y, 1, r.named ? ">" : " ", sourceColour(v, r.source));
        }
        put(y, x, r.text, r.bell ? A_DIM : A_NORMAL, textWidth);
    }
}

// The command line for the peer, on the screen's last row, the cursor
// where the next character goes.
void drawCommandLine(const View& v) {
    const CommandLine& line = v.controls.command;
    std::string prompt = "peer> ";
    // One column is kept free so that the cursor can stand after the last character; the minimum
    // of 1 keeps the sizes below positive.
    int room = std::max(1, COLS - 1 - static_cast<int>(prompt.size()));
    // The part of the line around the cursor that fits.
    size_t from = line.cursor() >= static_cast<size_t>(room) ? line.cursor() - room + 1 : 0;
    std::string shown = line.text().substr(from, static_cast<size_t>(room));
    // Clears what the console box drew on this row.
    move(LINES - 1, 0);
    clrtoeol();
    put(LINES - 1, 0, prompt, A_BOLD);
    put(LINES - 1, static_cast<int>(prompt.size()), shown);
    // Must be the last cursor movement before refresh(), which leaves the terminal's cursor where
    // the window's is.
    move(LINES - 1, std::min(COLS - 1, static_cast<int>(prompt.size() + line.cursor() - from)));
}

void drawHelp(const View& v) {
    int width = std::min(COLS, 64);
    int room = width - 4;
    // Three rows are held back for the two borders and the footer, so the box is at most as high
    // as the screen.
    std::vector<std::string> lines = helpLines(v.session.peerIndex() >= 0, room, LINES - 3);
    int height = static_cast<int>(lines.size()) + 3;
    int top = (LINES - height) / 2;
    int left = (COLS - width) / 2;
    // Blanks the area first, because the panel has already been drawn beneath it.
    for (int y = top; y < top + height; ++y) {
        move(y, left);
        for (int x = 0; x < width; ++x) {
            addch(' ');
        }
    }
    box(top, left, height, width, "help");
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        // A single word that starts at the margin is taken as a heading, so a help line of that
        // shape turns bold.
        bool heading = !l.empty() && l[0] != ' ' && l.find(' ') == std::string::npos;
        put(top + 1 + static_cast<int>(i), left + 2, l, heading ? A_BOLD : A_NORMAL, room);
    }
    std::string footer;
    // Longest first, and the first that fits wins. At 40 columns the room is 36, so the second, 37
    // characters long, gives way to the third. If none fitted, the last would be cut by put().
    for (const char* f : {"Any key closes the help and then acts; Esc only closes it",
                          "Any key closes the help and then acts", "Any key closes the help"}) {
        footer = f;
        if (static_cast<int>(footer.size()) <= room) {
            break;
        }
    }
    put(top + height - 2, left + 2, footer, A_DIM, room);
}

void drawTooSmall() {
    std::string text = "The terminal is " + std::to_string(COLS) + "x" + std::to_string(LINES) +
                       "; the panel needs at least " + std::to_string(kMinColumns) + "x" +
                       std::to_string(kMinRows) +
                       ". Enlarge it, or press q to quit; keys typed meanwhile are not sent.";
    // The width is kept at 1 or more, since this is drawn on terminals of any size.
    std::vector<std::string> rows = wrapText(text, std::max(1, COLS - 2));
    int y = std::max(0, (LINES - static_cast<int>(rows.size())) / 2);
    for (const std::string& r : rows) {
        put(y++, 1, r, A_BOLD);
    }
}

// The title, shortened at a word and ended with an ellipsis then, with the
// help hint kept at its right.
void drawTitle(const View& v) {
    int hintAt = COLS - 1 - static_cast<int>(kTitleHint.size());
    put(0, hintAt, kTitleHint, A_DIM);
    std::string title = v.title;
    attr_t attr = A_BOLD;
    if (v.session.lockEnded()) {
        // The notice goes in front, so shortening drops the end of the title and not the news.
        title = "the lock has ended - " + title;
        attr = colour(v, kBannerColour) | A_BOLD;
    }
    // The title starts in column 1, so this leaves two blank columns before the hint: at 80
    // columns the hint is at 65 and the title ends by 62.
    int room = hintAt - 3;
    std::string shown = cutAtWord(title, room);
    if (shown.size() < title.size()) {
        // Cut a second time, three columns shorter, to make room for the dots.
        shown = cutAtWord(title, room - 3) + "...";  // says that more of it is not shown
    }
    put(0, 1, shown, attr);
}

// 80x24 and more: the display drawn large beside the recent texts, the
// keypad beside the status, the console below.
void drawFull(View& v) {
    drawTitle(v);
    drawDisplay(v, 1, 1);
    // The display box starts in column 1 and is kDisplayWidth + 2 wide, so this leaves one blank
    // column between the boxes.
    int recentLeft = kDisplayWidth + 4;
    drawRecent(v, 1, recentLeft, std::min(COLS - recentLeft - 1, 40), kDisplayHeight);
    int row = kDisplayHeight + 1;
    drawKeypad(v, row, 3);
    int left = 25;
    int width = COLS - left - 1;
    put(row, left, legend(v), A_NORMAL, width);
    put(row + 1, left, v.session.doorLine(), A_NORMAL, width);
    Status status = v.session.status(v.now);
    // Two rows at most: with the legend and the door line they fill the keypad's four rows, and
    // the console starts right below.
    std::vector<std::string> rows = wrapped(status.text, width, 2);
    for (size_t i = 0; i < rows.size(); ++i) {
        put(row + 2 + static_cast<int>(i), left, rows[i], statusAttr(v, status.weight), width);
    }
    drawConsole(v, row + 4, LINES - row - 4);
}

// Below 80x24: the display as one line of large-spaced characters, the
// keys in one line, the status, the console below.
void drawCompact(View& v) {
    const PanelSession& s = v.session;
    drawTitle(v);
    int width = COLS - 4;
    if (s.lockEnded()) {
        box(1, 0, 3, COLS, "display", colour(v, kBannerColour) | A_BOLD);
        put(2, 2, "THE LOCK HAS ENDED. s: start again, q: quit", colour(v, kBannerColour) | A_BOLD,
            width);
    } else {
        box(1, 0, 3, COLS, "display");
        if (s.display().empty()) {
            put(2, 2, "no display text received yet", A_DIM, width);
        } else {
            std::string shown;
            for (char c : support::printable(s.display(), '?')) {
                shown += std::string(" ") + c + " ";
            }
            put(2, 2, shown, A_REVERSE | A_BOLD, width);
            const auto& recent = s.recent();
            std::string before = " before:";
            // Starts at 2 to skip the newest text, which is the one displayed, and goes back over
            // up to five: after A, B, C it reads "before: B A".
            for (size_t i = 2; i <= recent.size() && i <= 6; ++i) {
                before += " " + support::printable(recent[recent.size() - i].text, '?');
            }
            if (recent.size() > 1) {
                put(2, 3 + static_cast<int>(shown.size()), before, A_DIM,
                    width - 1 - static_cast<int>(shown.size()));
            }
        }
    }
    put(4, 1, legend(v), A_NORMAL, COLS - 2);
    Status status = s.status(v.now);
    std::string text = status.text;
    // This layout has no row for the door line, so the door's state goes in front of the status,
    // and is left out while unknown.
    if (s.door() != Door::Unknown) {
        text = (s.door() == Door::Open ? "[open] " : "[locked] ") + text;
    }
    std::vector<std::string> rows = wrapped(text, COLS - 2, 2);
    for (size_t i = 0; i < rows.size(); ++i) {
        put(5 + static_cast<int>(i), 1, rows[i], statusAttr(v, status.weight), COLS - 2);
    }
    drawConsole(v, 7, LINES - 7);
}

bool tooSmall() {
    return COLS < kMinColumns || LINES < kMinRows;
}

// The console rows the current layout shows.
int consoleView() {
    // Repeats the layout's arithmetic and must change with it: drawFull() starts the console at
    // row kDisplayHeight + 5, drawCompact() at row 7, and two rows go to the borders. handleKey()
    // gets the result as the page size.
    if (COLS >= kFullColumns && LINES >= kFullRows) {
        return LINES - (kDisplayHeight + 5) - 2;
    }
    return LINES - 7 - 2;
}

void draw(View& v) {
    // The whole picture is built again in memory; refresh() then sends only the cells that differ,
    // so this does not flicker.
    erase();
    curs_set(0);
    if (tooSmall()) {
        drawTooSmall();
    } else {
        if (COLS >= kFullColumns && LINES >= kFullRows) {
            drawFull(v);
        } else {
            drawCompact(v);
        }
        // The help hides an open command line, which shows again once the help is closed.
        if (v.controls.helpOpen) {
            drawHelp(v);
        } else if (v.controls.commandOpen) {
            drawCommandLine(v);
            curs_set(1);
        }
    }
    refresh();
}

// The terminal's key as the panel names it.
Key keyOf(int ch) {
    using N = Key::Name;
    // KEY_ENTER is only the code curses has for a separate Enter key. The usual Return arrives as
    // character 10 and leaves through the Character case below, as Ctrl-L (12) does.
    switch (ch) {
        case KEY_ENTER:
            return Key::named(N::Enter);
        case KEY_BACKSPACE:
            return Key::named(N::Backspace);
        case KEY_DC:
            return Key::named(N::Delete);
        case KEY_UP:
            return Key::named(N::Up);
        case KEY_DOWN:
            return Key::named(N::Down);
        case KEY_LEFT:
            return Key::named(N::Left);
        case KEY_RIGHT:
            return Key::named(N::Right);
        case KEY_PPAGE:
            return Key::named(N::PageUp);
        case KEY_NPAGE:
            return Key::named(N::PageDown);
        case KEY_HOME:
            return Key::named(N::Home);
        case KEY_END:
            return Key::named(N::End);
        case KEY_RESIZE:
            return Key::named(N::Resize);
        case 27:
            return Key::named(N::Escape);
        default:
            break;
    }
    // Function keys are numbered on from KEY_F(0), so KEY_F(5) gives 5.
    if (ch >= KEY_F(1) && ch <= KEY_F(63)) {
        return Key::function(ch - KEY_F(0));
    }
    // Curses' own key codes lie above 0xFF, so what is below is a typed byte, and bytes of a
    // multibyte character come one at a time.
    if (ch >= 0 && ch < 0x100) {
        return Key::character(ch);
    }
    return Key::named(N::Other);
}

// Colours unless the terminal has none or the user asked for none (NO_COLOR).
bool startColours() {
    const char* noColour = std::getenv("NO_COLOR");
    // NO_COLOR set to an empty string does not count as a request.
    if (!has_colors() || (noColour != nullptr && *noColour != '\0')) {
        return false;
    }
    start_color();
    // Makes -1 stand for the terminal's own background in the pairs below; it has to follow
    // start_color().
    use_default_colors();
    init_pair(kBannerColour, COLOR_RED, -1);
    init_pair(kPanelColour, COLOR_RED, -1);
    for (int i = 0; i < kLabelColourCount; ++i) {
        init_pair(static_cast<short>(kFirstLabelColour + i), kLabelColours[i], -1);
    }
    return true;
}

}  // namespace

// Runs until a key quits or a stop signal is seen, and returns 0 in both cases. One turn draws,
// waits, takes keys, then web requests, then lets run.turn() handle the socket and the programs.
// `web` may be null, and the view then works without it.
int runScreen(PanelLink& link, Programs& programs, const std::string& title, WebBridge* web) {
    RunningSession run(programs);
    PanelSession& session = run.session;
    PanelControls controls;

    catchStopSignals();
    // Curses waits this many milliseconds after an Escape byte to see whether an arrow or function
    // key follows. Its usual second would make Esc feel stuck.
    set_escdelay(50);
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    // getch() then returns ERR when no key is left, which ends the key loop; the waiting is done
    // in poll() alone.
    nodelay(stdscr, TRUE);
    curs_set(0);
    // Built after initscr(), because startColours() asks curses about the terminal.
    View view{session, controls, title, startColours()};
    if (web != nullptr) {
        session.note("web view: " + web->address());
    }

    bool running = true;
    while (running && !stopRequested()) {
        // Told before the keys are read, so that handleKey() knows whether the user can see the
        // panel.
        session.setVisible(!tooSmall());
        controls.consolePage = consoleView();
        // One time for the whole draw, so the lit key and the status are judged at the same
        // moment.
        view.now = SessionClock::now();
        draw(view);
        // The order matters: keyboard at 0, display socket at 1, programs from 2, which is the 2
        // given to run.turn() below. The web descriptor goes last so as not to shift them. poll()
        // skips negative descriptors.
        std::vector<pollfd> waits = {{0, POLLIN, 0}, {link.descriptor(), POLLIN, 0}};
        for (auto& p : programs) {
            waits.push_back({p->descriptor(), POLLIN, 0});
        }
        if (web != nullptr) {
            waits.push_back({web->wakeDescriptor(), POLLIN, 0});
        }
        // A signal may end the wait early; revents then keep their zeros, and the turn goes on
        // with nothing marked ready.
        poll(waits.data(), waits.size(), run.msToWait(SessionClock::now()));

        // Takes the waiting keys in one go, so fast typing does not cost a redraw per key;
        // quitting leaves the rest unread.
        for (int ch; running && (ch = getch()) != ERR;) {
            if (ch == KEY_RESIZE) {
                // Keys queued behind the resize are judged by the new size, without waiting for
                // the next turn.
                session.setVisible(!tooSmall());
            }
            Action a = handleKey(session, controls, keyOf(ch), SessionClock::now());
            switch (a.kind) {
                case Action::Kind::Quit:
                    running = false;
                    break;
                case Action::Kind::Redraw:
                    // Makes the next refresh() repaint the terminal from nothing, which clears
                    // what another program wrote over it.
                    clearok(curscr, TRUE);
                    break;
                case Action::Kind::StartAgain:
                    startAgain(session, programs, run.senders);
                    break;
                case Action::Kind::Command:
                    sendCommand(session, programs, a.command);
                    break;
                case Action::Kind::None:
                    break;
            }
        }
        if (web != nullptr) {
            takeWebRequests(*web, session, programs, run.senders, SessionClock::now());
        }
        // The count is compared across the turn, so several bells in one turn make a single beep.
        int bells = session.bells();
        std::vector<ReceivedText> texts = run.turn(link, programs, waits, 2);
        if (session.bells() != bells) {
            beep();
        }
        if (web != nullptr) {
            // Comes after the turn, so the web view gets the texts just received together with the
            // session they changed.
            publishToWeb(*web, session, texts, title, SessionClock::now());
        }
    }
    // Gives the terminal back its normal modes; without it the shell would be left without echo.
    endwin();
    return 0;
}

}  // namespace panel
