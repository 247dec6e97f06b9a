// The lock's console as the panel shows it: programs started on
// pseudo-terminals of their own (so their output is buffered as on a user's
// terminal), and the lines they printed, kept for the console pane.
#pragma once

#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

namespace panel {

// The recent console lines of one or more programs. A bell is kept as the
// visible mark "[bell]" where the terminal got it.
class ConsoleLog {
  public:
    explicit ConsoleLog(size_t keep = 200) : keep_(keep) {}

    // Adds output of the program `label` (empty: no label on its lines).
    void append(const std::string& label, const std::string& bytes);

    // Complete lines, oldest first, then the line still being written.
    std::vector<std::string> lines() const;

    // Bells seen so far.
    int bells() const { return bells_; }

  private:
    struct Partial {
        std::string label;
        std::string text;
    };
    Partial& partialOf(const std::string& label);
    void finish(Partial& p);

    size_t keep_;
    std::deque<std::string> lines_;
    std::vector<Partial> partial_;
    int bells_ = 0;
};

// One program running on a pseudo-terminal of its own.
class ConsoleProgram {
  public:
    ConsoleProgram() = default;
    ~ConsoleProgram();  // stops the program
    ConsoleProgram(const ConsoleProgram&) = delete;
    ConsoleProgram& operator=(const ConsoleProgram&) = delete;

    // Starts `commandLine` (words separated by spaces, no quoting); false
    // with `error` set when it cannot be started.
    bool start(const std::string& commandLine, std::string& error);

    // The terminal's descriptor to wait on; -1 once it is closed.
    int descriptor() const { return master_; }

    // Reads what the program printed (empty once its terminal is closed).
    std::string read();

    // When the program has ended: a line saying how, once; else empty.
    std::string endNotice();

    // Ends the program: a polite request, then a kill after `graceMs`.
    void stop(int graceMs = 1000);

    // The program's name (its first word without the directory).
    const std::string& name() const { return name_; }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
    std::string name_;
};

}  // namespace panel
