// The interactive panel: one loop over the keyboard, the display socket and
// the consoles of the started programs, redrawing the whole screen.
#include "panel_screen.h"

#include <curses.h>
#include <poll.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <deque>

#include "panel_font.h"

namespace panel {

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) {
    stopRequested = 1;
}

struct Received {
    std::string text;
    std::string wallTime;  // HH:MM:SS.mmm
};

struct State {
    std::string title;
    std::string display;  // the last text, or empty before any
    std::deque<Received> recent;
    int keysSent = 0;
    int sendFailures = 0;
    char lastKey = 0;
    Clock::time_point lastKeyAt{};
    Clock::time_point lastTextAt{};
    ConsoleLog console;
    bool hasConsole = false;
};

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

// Writes `text` at (y, x), cut at the right edge of the screen.
void put(int y, int x, const std::string& text, attr_t attr = A_NORMAL) {
    if (y < 0 || y >= LINES || x >= COLS) {
        return;
    }
    attron(attr);
    mvaddnstr(y, x, text.c_str(), COLS - x);
    attroff(attr);
}

void box(int top, int left, int height, int width, const std::string& label) {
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
    if (!label.empty()) {
        put(top, left + 2, " " + label + " ", A_BOLD);
    }
}

constexpr int kDisplayWidth = 4 * (kGlyphColumns * 2 + 2) + 2;  // cells two columns wide
constexpr int kDisplayHeight = kGlyphRows + 2;

void drawDisplay(const State& s, int top, int left) {
    box(top, left, kDisplayHeight, kDisplayWidth + 2,
        s.display.empty() ? "display" : "display: " + printable(s.display));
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

void drawRecent(const State& s, int top, int left, int height) {
    box(top, left, height, 24, "recent texts");
    int y = top + 1;
    for (auto it = s.recent.rbegin(); it != s.recent.rend() && y < top + height - 1; ++it, ++y) {
        put(y, left + 2, it->wallTime + "  " + printable(it->text));
    }
    if (s.recent.empty()) {
        put(top + 1, left + 2, "(none yet)", A_DIM);
    }
}

void drawKeypad(const State& s, int top, int left) {
    const char* rows[] = {"123", "456", "789", "L0R"};
    bool flash = s.lastKey != 0 && Clock::now() - s.lastKeyAt < std::chrono::milliseconds(300);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 3; ++c) {
            char key = rows[r][c];
            bool hit = flash && (s.lastKey == key || s.lastKey == key + ('a' - 'A'));
            put(top + r, left + c * 6, std::string("[ ") + key + " ]", hit ? A_REVERSE : A_BOLD);
        }
    }
}

void drawStatus(const State& s, int top, int left) {
    put(top, left, "0-9 digit   L lock   R reset   q quit");
    put(top + 1, left, "keys to 127.0.0.1:9000, display on 127.0.0.1:9001");
    std::string status;
    attr_t attr = A_NORMAL;
    bool unanswered =
        s.lastKeyAt > s.lastTextAt && Clock::now() - s.lastKeyAt > std::chrono::seconds(1);
    if (s.display.empty() && s.keysSent == 0) {
        status = "Waiting: no lock has answered yet. Type a key.";
        attr = A_BOLD;
    } else if (s.display.empty() && unanswered) {
        status = "No lock has answered yet: is it running?";
        attr = A_BOLD;
    } else if (unanswered) {
        // Normal for L while locked, and while WAIT shows.
        status = "No answer to the last key yet";
    } else {
        status = "Keys sent: " + std::to_string(s.keysSent);
    }
    if (s.sendFailures > 0) {
        status += "  (" + std::to_string(s.sendFailures) + " keys could not be sent)";
    }
    put(top + 2, left, status, attr);
}

void drawConsole(const State& s, int top) {
    int height = LINES - top;
    if (height < 3) {
        return;
    }
    box(top, 0, height, COLS, "lock console");
    std::vector<std::string> lines = s.console.lines();
    if (!s.hasConsole) {
        put(top + 1, 2,
            "(the panel started no program; run `make run` to see the lock's console here)", A_DIM);
        return;
    }
    int rows = height - 2;
    size_t first = lines.size() > static_cast<size_t>(rows) ? lines.size() - rows : 0;
    for (size_t i = first; i < lines.size(); ++i) {
        put(top + 1 + static_cast<int>(i - first), 2,
            lines[i].substr(0, static_cast<size_t>(COLS > 4 ? COLS - 4 : 0)));
    }
}

void draw(const State& s) {
    erase();
    put(0, 1, s.title, A_BOLD);
    drawDisplay(s, 1, 1);
    drawRecent(s, 1, kDisplayWidth + 4, kDisplayHeight);
    drawKeypad(s, kDisplayHeight + 2, 3);
    drawStatus(s, kDisplayHeight + 2, 25);
    drawConsole(s, kDisplayHeight + 7);
    refresh();
}

bool isPanelKey(int ch) {
    return (ch >= '0' && ch <= '9') || ch == 'L' || ch == 'l' || ch == 'R' || ch == 'r';
}

}  // namespace

int runScreen(PanelLink& link, std::vector<std::unique_ptr<ConsoleProgram>>& programs,
              const std::string& title) {
    State s;
    s.title = title;
    s.hasConsole = !programs.empty();
    bool labelled = programs.size() > 1;

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGHUP, onSignal);
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    curs_set(0);

    bool quit = false;
    while (!quit && !stopRequested) {
        draw(s);
        std::vector<pollfd> waits = {{0, POLLIN, 0}, {link.descriptor(), POLLIN, 0}};
        for (auto& p : programs) {
            waits.push_back({p->descriptor(), POLLIN, 0});
        }
        poll(waits.data(), waits.size(), 200);

        for (int ch; (ch = getch()) != ERR;) {
            if (ch == 'q' || ch == 'Q') {
                quit = true;
            } else if (isPanelKey(ch)) {
                if (link.sendKey(static_cast<char>(ch))) {
                    ++s.keysSent;
                } else {
                    ++s.sendFailures;
                }
                s.lastKey = static_cast<char>(ch);
                s.lastKeyAt = Clock::now();
            }
        }
        while (auto text = link.receive(0)) {
            s.display = *text;
            s.lastTextAt = Clock::now();
            s.recent.push_back({*text, wallClock()});
            if (s.recent.size() > 50) {
                s.recent.pop_front();
            }
        }
        for (size_t i = 0; i < programs.size(); ++i) {
            auto& p = *programs[i];
            std::string label = labelled ? p.name() : "";
            if (waits[i + 2].revents != 0 && p.descriptor() >= 0) {
                int bellsBefore = s.console.bells();
                s.console.append(label, p.read());
                if (s.console.bells() != bellsBefore) {
                    beep();
                }
            }
            std::string ended = p.endNotice();
            if (!ended.empty()) {
                s.console.append(label, p.read());
                s.console.append(label, "[" + ended + "]\n");
            }
        }
    }
    endwin();
    return 0;
}

}  // namespace panel
