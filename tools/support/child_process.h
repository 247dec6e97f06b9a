// Starts one of the system's programs for an end-to-end test, with its
// console on a pseudo-terminal (so it is buffered as a user's terminal is),
// and reads what it prints. In a cross build the program is started through
// the emulator named by TEST_EMULATOR.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support_namespace.h"

namespace support {

// The path a test was given for a program target: the environment variable
// <NAME>_PATH (for example TUMBLERIX_PATH). Empty when it is not set.
std::string programPath(const std::string& upperName);

// The prefix that starts a program as an unprivileged user (nobody): setpriv
// when the tests run as root, nothing when they already run unprivileged.
std::vector<std::string> unprivilegedPrefix();

class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();  // kills the program if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // From the next start on, the console is a pipe instead of a terminal,
    // as when it goes to a file or a log collector ("\n" stays "\n").
    void consoleToPipe() { pipe_ = true; }

    // From the next start on, the terminal has this size (columns x rows);
    // without it the terminal reports none and a screen program takes its
    // terminal type's default (80x24 for a vt100).
    void terminalSize(unsigned short columns, unsigned short rows) {
        columns_ = columns;
        rows_ = rows;
    }

    // Starts `path` with `args`, console on a pseudo-terminal. `prefix` runs
    // before the program (for example setpriv options); the emulator, when
    // there is one, sits between the prefix and the program.
    bool start(const std::string& path, const std::vector<std::string>& args = {},
               const std::vector<std::string>& prefix = {});

    // Reads console output until `text` appears (true) or `timeout` passes.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout);

    // Reads whatever arrives within `window`, then returns all output so far.
    const std::string& collect(std::chrono::milliseconds window);

    // Closes this end of the console: the program's reader is gone (its
    // writes to a pipe then fail with EPIPE). Nothing more is read.
    void closeConsole();

    // With the console a pipe (consoleToPipe), makes it hold as little as
    // the system lets it (a page), so that a flood fills it soon whatever
    // the speed of the program; the pipe's size in bytes, 0 when it cannot
    // be changed (a terminal, or more already waiting than a page holds).
    size_t shrinkConsole();

    // Types `text` on the program's terminal (its standard input).
    bool write(const std::string& text);

    // All console output read so far ("\r\n" as the terminal gives it).
    const std::string& output() const { return output_; }

    bool running();
    // Waits for the program to end; its exit status, or -1 when it did not end
    // in time or ended by a signal.
    int waitExit(std::chrono::milliseconds timeout);
    void kill();
    pid_t pid() const { return pid_; }

  private:
    bool readSome(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    bool pipe_ = false;
    unsigned short columns_ = 0;
    unsigned short rows_ = 0;
    std::string output_;
};

}  // namespace support
