// Starts one of the system's programs for a test, a tool or a benchmark,
// and reads what it prints. The console (standard output and error) is a
// pseudo-terminal by default (so it is buffered as a user's terminal is); it
// can be a pipe instead, read on demand, left unread, or read by a thread of
// its own (consoleInBackground), or /dev/null. The program can be pinned to
// one CPU, and its resident memory read from /proc. In a cross build the
// program is started through the emulator named by TEST_EMULATOR.
//
// Usage: set the options, start(), then waitFor()/collect()/write() on a
// console read on demand, or console() on one read in the background. The
// options hold for every later start; start() again (after kill(), or on a
// program that ended) begins a fresh run with a fresh console.
//
// Not thread-safe: one thread drives a ChildProcess. The background reader
// is the only other thread, and shares nothing but what console() copies
// under its lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "spawn.h"

namespace support {

// The path a test was given for a program target: the environment variable
// <NAME>_PATH (for example TUMBLERIX_PATH). Empty when it is not set.
std::string programPath(const std::string& upperName);

// The prefix that starts a program as an unprivileged user (nobody): setpriv
// when the tests run as root, nothing when they already run unprivileged.
std::vector<std::string> unprivilegedPrefix();

// What a console read in the background has shown so far.
struct ConsoleSummary {
    uint64_t lines = 0;            // complete lines ("\n"-ended)
    std::string tail;              // the last bytes read, at most the kept size
    bool sanitizerReport = false;  // a line naming a sanitizer ("...Sanitizer...")
};

class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();  // kills the program if it still runs, stops the reader
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // From the next start on, the console is a pipe instead of a terminal,
    // as when it goes to a file or a log collector ("\n" stays "\n"). It is
    // read on demand (waitFor, collect), or never: a pipe left unread fills
    // and then blocks or fails the program's writes, as a stuck log
    // collector would (shrinkConsole makes that come soon).
    void consoleToPipe() { console_ = Console::pipe; }

    // From the next start on, standard input and output are /dev/null: for a
    // program whose console nobody needs (a benchmark's lock). Its standard
    // error stays the caller's, so that a crash or a sanitizer's report is
    // still seen. Nothing is read: waitFor and collect find nothing.
    void consoleToNull() { console_ = Console::null; }

    // From the next start on, the console is a pipe read to its end by a
    // thread of its own, which counts the lines, keeps the last `tailBytes`
    // bytes and notes a sanitizer's report; console() tells what it found.
    // A console that never fills, however much the program prints, without
    // keeping it all. waitFor, collect and output() are not for this
    // console: they find nothing.
    void consoleInBackground(size_t tailBytes = 8192) {
        console_ = Console::background;
        tailBytes_ = tailBytes;
    }

    // With consoleInBackground: what the reader has seen so far (a copy).
    // Complete once waitExit has seen the program end, or after kill; kept
    // until the next start.
    ConsoleSummary console();

    // From the next start on, the program runs on that one CPU only, as on
    // a single-CPU target; -1 (the default): wherever the system puts it.
    // A CPU this process may not use makes the program end at once with 127
    // (and a line on its standard error), before it runs.
    void pinTo(int cpu) { cpu_ = cpu; }

    // From the next start on, the terminal has this size (columns x rows);
    // without it the terminal reports none and a screen program takes its
    // terminal type's default (80x24 for a vt100).
    void terminalSize(unsigned short columns, unsigned short rows) {
        columns_ = columns;
        rows_ = rows;
    }

    // From the next start on, the program's environment is this process's
    // with NAME=VALUE added (or replaced), for each call.
    void environment(const std::string& name, const std::string& value) {
        environment_.emplace_back(name, value);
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

    // For the next start only, with the console on its terminal: standard
    // output alone goes to a pipe, made now, while standard error (and
    // input) stay on the terminal, as when a program's output is redirected
    // to a FIFO or a log collector but its errors still show. Made before
    // the start so that it can be `shrunk` to a page and `filled` to the
    // brim (with '.') beforehand, as output nobody has read yet. The pipe's
    // size in bytes; 0 when it cannot be made, shrunk or filled as asked
    // (nothing is then piped). Its reading end stays open until
    // closePipedOutput, the next outputToPipe or the end of this object,
    // whatever the program does.
    size_t outputToPipe(bool shrunk, bool filled);

    // Reads the piped standard output until `text` has arrived (true) or
    // `timeout` passes; all of it read so far; closing the reading end
    // (the program's writes then fail with EPIPE).
    bool waitForPipedOutput(const std::string& text, std::chrono::milliseconds timeout);
    const std::string& pipedOutput() const { return piped_; }
    void closePipedOutput();

    // Types `text` on the program's terminal (its standard input).
    bool write(const std::string& text);

    // All console output read so far ("\r\n" as the terminal gives it).
    const std::string& output() const { return output_; }

    // True while the program runs; false once it has ended (it is then
    // reaped, and endedHow() says how) or when none was started.
    bool running();
    // Waits for the program to end; its exit status, or -1 when it did not end
    // in time or ended by a signal. A console read in the background has
    // then been read to its end.
    int waitExit(std::chrono::milliseconds timeout);
    // Kills the program (SIGKILL) and waits for it, when it still runs. A
    // console read in the background has then been read to its end (the
    // program is its only writer: one that left a child holding it would
    // keep this waiting).
    void kill();
    pid_t pid() const { return pid_; }

    // How the program ended, once running() or waitExit() has seen it end:
    // "exit status N" or "signal N"; empty while it runs.
    std::string endedHow() const;

    // Resident memory of the running program from /proc/<pid>/status, in
    // KiB: residentKiB() now (VmRSS), peakResidentKiB() the most it has held
    // (VmHWM). -1 when it cannot be read (no program, or it has ended).
    // Under an emulator it is the emulator's memory, program included.
    long residentKiB() const { return statusKiB("VmRSS"); }
    long peakResidentKiB() const { return statusKiB("VmHWM"); }

  private:
    enum class Console { terminal, pipe, null, background };

    bool readSome(std::chrono::milliseconds timeout);
    void readInBackground(int fd);
    void endRun();                  // the one cleanup path: program, reader, console
    void ended(const Ending& how);  // reaped, as `how` says
    long statusKiB(const char* field) const;

    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    int signal_ = 0;
    bool reaped_ = false;
    Console console_ = Console::terminal;
    int cpu_ = -1;
    unsigned short columns_ = 0;
    unsigned short rows_ = 0;
    std::string output_;
    std::vector<std::pair<std::string, std::string>> environment_;

    int pipedRead_ = -1;   // outputToPipe's reading end, non-blocking
    int pipedWrite_ = -1;  // its writing end, until the start hands it over
    std::string piped_;

    size_t tailBytes_ = 8192;
    std::thread reader_;
    std::mutex consoleMutex_;  // guards summary_
    ConsoleSummary summary_;
};

}  // namespace support
