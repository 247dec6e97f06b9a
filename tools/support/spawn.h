// Starts one program in a child process, for the toolkit's launcher and the
// panel's consoles alike: its console a pseudo-terminal, a pipe or
// /dev/null, its standard input a pipe when asked, pinned to one CPU, with
// variables of its own in its environment. Every descriptor it hands back
// is closed on exec, so a program started later never holds another's
// console or input. It also ends and reaps such a child (a graceful stop,
// then a kill), and reads only the bytes its console holds now.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace support {

struct SpawnOptions {
    enum class Console {
        Terminal,  // a pseudo-terminal in raw mode that shows "\n" as "\r\n", as a user's
        Pipe,      // standard output and error into one pipe
        Null,      // standard input and output /dev/null, standard error the caller's
    };
    Console console = Console::Terminal;
    unsigned short columns = 0;  // the terminal's size; 0: it reports none
    unsigned short rows = 0;
    bool inputPipe = false;   // standard input a pipe, Spawned::input its writing end
    int standardOutput = -1;  // with a terminal: standard output alone to this descriptor
    int cpu = -1;             // the one CPU it may run on (-1: any); one it may not use
                              // ends it with 127 and a line on its standard error
    std::vector<std::pair<std::string, std::string>> environment;  // added or replaced
    // Wait until the program runs, so that an exec that fails is a failed
    // start with its cause; without, such a program ends with status 127.
    bool reportExecFailure = false;
};

struct Spawned {
    pid_t pid = -1;
    int console = -1;  // the terminal's master or the pipe's reading end; -1 for Null
    int input = -1;    // the writing end of standard input's pipe, with inputPipe
};

// Starts `argv` (argv[0] looked up on PATH). False, with `cause` an errno
// value, when it could not be started; nothing is then left open or
// running. The caller reaps the child and closes what `out` holds.
bool spawn(const std::vector<std::string>& argv, const SpawnOptions& options, Spawned& out,
           int& cause);

// How a child ended.
struct Ending {
    int exitStatus = -1;  // -1: it did not exit
    int signal = 0;       // the signal that ended it; 0: none
};

// Reaps `pid` when it has ended, without waiting: true with `how` said;
// false while it runs (or when it is no child of this process).
bool reapIfEnded(pid_t pid, Ending& how);

// Ends `pid` and reaps it: SIGTERM, then SIGKILL when it still runs after
// `graceMs` (0: SIGKILL at once). How it ended.
Ending stopChild(pid_t pid, int graceMs);

// What one read of a console gave.
enum class ConsoleRead {
    Some,     // bytes, appended
    Nothing,  // none yet (a descriptor that does not block, or a signal)
    Closed,   // its end: the program closed it, or its terminal hung up
};

// Reads what `fd` holds now, at most kConsoleReadBytes, appended to `into`.
constexpr size_t kConsoleReadBytes = 4096;
ConsoleRead readConsole(int fd, std::string& into);

}  // namespace support
