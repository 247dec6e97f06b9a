// The lock's console as the panel shows it: programs started on
// pseudo-terminals of their own (so their output is buffered as on a user's
// terminal), and the lines they printed, kept for the console pane.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "monitor_line.h"
#include "panel_text.h"

namespace panel {

using ConsoleClock = std::chrono::steady_clock;

// One line of the console pane.
struct ConsoleEntry {
    int source = 0;     // who printed it (ConsoleLog::addSource)
    std::string text;   // printable: no control characters
    int repeats = 1;    // the same line this many times in a row
    bool bell = false;  // the console bell rang (text is "(bell)")
};

// "HH:MM:SS.mmm level text" in local time of a container or module line,
// the tag shown when it is not the lock's own; a state line as "state
// instance: STATE". Shown as the lock's console shows it (a tab as spaces,
// any other control byte and any byte beyond ASCII as '?'), so that both
// copies of a line, the lock's and the monitor's, read alike.
std::string readableLogLine(const monitor::LogRecord& line);

// The recent console lines of one or more programs, in the order they came:
// each program's prefix naming itself is dropped, log lines are shown
// readably and once (the monitor's copy of a line the lock printed is the
// same line), a line left without a newline for a while is a line of its
// own, and the same line in a row is counted instead of repeated.
class ConsoleLog {
  public:
    explicit ConsoleLog(size_t keep = 5000) : keep_(keep) {}

    // A program whose output is added under `label`; returns its number.
    int addSource(const std::string& label);
    const std::string& label(int source) const {
        return sources_[static_cast<size_t>(source)].label;
    }
    size_t sources() const { return sources_.size(); }

    // Adds output of `source` as it came from its terminal at `now`.
    void append(int source, const std::string& bytes,
                ConsoleClock::time_point now = ConsoleClock::now());

    // Adds one complete line of the panel's own under `source`.
    void note(int source, const std::string& line);

    // Makes each line left without a newline for a while a line of its
    // own, as if the next output had come at `now`.
    void settle(ConsoleClock::time_point now);

    // Complete lines, oldest first, then the lines still being written (a
    // log line among them shown readably, and not at all when its other
    // copy is already shown).
    std::vector<ConsoleEntry> lines() const;

    // The last line of `source` as lines() shows it (empty if none).
    std::string lastLine(int source) const;

    // Bells seen so far.
    int bells() const { return bells_; }

    // Entries added so far, dropped ones included; it grows with every new
    // line and repeat, so a viewer can tell that something came.
    uint64_t changes() const { return changes_; }

  private:
    struct Source {
        std::string label;
        std::string partial;
        ConsoleClock::time_point partialAt{};
        bool escape = false;  // inside a terminal control sequence
    };
    struct Seen {
        int source;
        bool fromMonitor;
        std::string key;
        size_t serial;  // which entry shows it
    };
    void finish(int source);
    bool alreadyShown(int source, const std::string& logKey) const;
    void add(ConsoleEntry entry, const std::string& logKey, bool fromMonitor);
    ConsoleEntry* entryBySerial(size_t serial);

    size_t keep_;
    std::vector<Source> sources_;
    std::deque<ConsoleEntry> lines_;
    size_t firstSerial_ = 0;  // serial number of lines_.front()
    std::deque<Seen> seen_;   // recent log lines, to show each once
    int bells_ = 0;
    uint64_t changes_ = 0;
};

// One row of the console pane.
struct ConsoleRow {
    int source = 0;
    bool named = false;  // shows its program's name: a line's first row, or the top row
    std::string text;
    bool bell = false;
};

// What the console pane shows: at most `height` rows of `log`'s lines
// wrapped to `width`, a repeated line with its count, `scroll` rows above
// the newest. While the user has scrolled (scroll > 0) the rows stay still as
// lines come: `lastTotal` is the total of the previous call, and the scroll
// grows by what came since. The top row always names its program, even in
// the middle of a line.
struct ConsoleWindow {
    std::vector<ConsoleRow> rows;  // top first
    int scroll = 0;                // rows hidden below, kept within the lines
    int total = 0;                 // rows of all the lines, for the next call
};
ConsoleWindow consoleWindow(const ConsoleLog& log, int width, int height, int scroll,
                            int lastTotal);

// A signal as a user knows it: "SIGTERM (signal 15)", or for one of no
// common name "signal 40 (Real-time signal 6)".
std::string signalName(int signal);

// One program running on a pseudo-terminal of its own.
class ConsoleProgram {
  public:
    ConsoleProgram() = default;
    ~ConsoleProgram();  // stops the program
    ConsoleProgram(const ConsoleProgram&) = delete;
    ConsoleProgram& operator=(const ConsoleProgram&) = delete;

    // Starts `commandLine` (words separated by spaces, no quoting); false
    // with `error` set when it cannot be started (a program that cannot be
    // run included: the start waits until it runs or fails to). With `takesInput` its
    // standard input is a pipe that send() writes to (instead of the
    // terminal). Every descriptor kept here is closed in programs started
    // later.
    bool start(const std::string& commandLine, std::string& error, bool takesInput = false);

    // Starts the same command again (after stop()).
    bool restart(std::string& error) { return start(commandLine_, error, takesInput_); }

    // The terminal's descriptor to wait on; -1 once it is closed.
    int descriptor() const { return master_; }

    // Reads what the program printed (empty once its terminal is closed).
    std::string read();

    // Writes one line to the program's standard input; false if it takes
    // none or the line could not be written whole.
    bool send(const std::string& line);
    bool takesInput() const { return takesInput_; }

    // When the program has ended: a line saying how, once; else empty.
    std::string endNotice();
    bool running() const { return pid_ > 0 && !reaped_; }

    // Ends the program: a polite request, then a kill after `graceMs`.
    void stop(int graceMs = 1000);

    // The process started (its children are its own).
    pid_t pid() const { return pid_; }

    // The program's name (its first word without the directory).
    const std::string& name() const { return name_; }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    int input_ = -1;
    bool reaped_ = false;
    bool takesInput_ = false;
    std::string name_;
    std::string commandLine_;
};

}  // namespace panel
