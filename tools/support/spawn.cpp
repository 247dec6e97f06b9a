// One fork and exec: the descriptors made before the fork, each closed on
// one path whatever fails; the child's end and its console's reads.
#include "spawn.h"

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace support {

namespace {

// The descriptors of one start; those not handed over are closed with it.
struct Descriptors {
    int console[2] = {-1, -1};  // the console pipe
    int input[2] = {-1, -1};    // standard input's pipe
    int report[2] = {-1, -1};   // the exec failure's cause, from the child
    ~Descriptors() {
        for (int* pair : {console, input, report}) {
            for (int i = 0; i < 2; ++i) {
                if (pair[i] >= 0) {
                    close(pair[i]);
                }
            }
        }
    }
    static int take(int& fd) {
        const int taken = fd;
        fd = -1;
        return taken;
    }
};

// This process's environment with `settings` added or replaced; empty when
// there are none (the child then inherits it as it is).
std::vector<char*> environmentWith(const std::vector<std::pair<std::string, std::string>>& settings,
                                   std::vector<std::string>& storage) {
    std::vector<char*> envp;
    if (settings.empty()) {
        return envp;
    }
    for (const auto& [name, value] : settings) {
        storage.push_back(name + "=" + value);
    }
    for (char** e = environ; *e != nullptr; ++e) {
        const char* equals = std::strchr(*e, '=');
        const std::string name(*e, equals != nullptr ? static_cast<size_t>(equals - *e) : 0);
        bool replaced = false;
        for (const auto& setting : settings) {
            replaced = replaced || setting.first == name;
        }
        if (!replaced) {
            envp.push_back(*e);
        }
    }
    for (auto& s : storage) {
        envp.push_back(const_cast<char*>(s.c_str()));
    }
    envp.push_back(nullptr);
    return envp;
}

// In the child: its standard descriptors, its CPU, then the exec. Never
// returns.
[[noreturn]] void becomeProgram(char** argv, char** envp, const SpawnOptions& o,
                                const Descriptors& d) {
    switch (o.console) {
        case SpawnOptions::Console::Pipe:
            dup2(d.console[1], STDOUT_FILENO);  // dup2 clears close-on-exec on the copies
            dup2(d.console[1], STDERR_FILENO);
            break;
        case SpawnOptions::Console::Null: {
            const int devNull = open("/dev/null", O_RDWR);
            if (devNull < 0) {
                _exit(127);
            }
            dup2(devNull, STDIN_FILENO);
            dup2(devNull, STDOUT_FILENO);
            close(devNull);
            break;
        }
        case SpawnOptions::Console::Terminal:
            if (o.standardOutput >= 0) {
                dup2(o.standardOutput, STDOUT_FILENO);
            }
            break;
    }
    if (o.inputPipe) {
        dup2(d.input[0], STDIN_FILENO);
    }
    if (o.cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(o.cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            std::perror("sched_setaffinity");
            _exit(127);
        }
    }
    if (envp != nullptr) {
        execvpe(argv[0], argv, envp);
    } else {
        execvp(argv[0], argv);
    }
    const int cause = errno;
    if (d.report[1] >= 0) {
        (void)!write(d.report[1], &cause, sizeof cause);
    }
    _exit(127);
}

}  // namespace

bool spawn(const std::vector<std::string>& words, const SpawnOptions& o, Spawned& out, int& cause) {
    out = Spawned{};
    // Everything the child needs is made before the fork: the child of a
    // threaded process may do little but exec.
    std::vector<char*> argv;
    for (const auto& w : words) {
        argv.push_back(const_cast<char*>(w.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> storage;
    std::vector<char*> envp = environmentWith(o.environment, storage);

    Descriptors d;
    if ((o.console == SpawnOptions::Console::Pipe && pipe2(d.console, O_CLOEXEC) != 0) ||
        (o.inputPipe && pipe2(d.input, O_CLOEXEC) != 0) ||
        (o.reportExecFailure && pipe2(d.report, O_CLOEXEC) != 0)) {
        cause = errno;
        return false;
    }
    int master = -1;
    pid_t pid;
    if (o.console == SpawnOptions::Console::Terminal) {
        termios raw{};
        cfmakeraw(&raw);
        raw.c_oflag |= OPOST | ONLCR;  // a terminal as a user has it: "\n" shows as "\r\n"
        winsize size{};
        size.ws_col = o.columns;
        size.ws_row = o.rows;
        pid = forkpty(&master, nullptr, &raw, o.columns > 0 ? &size : nullptr);
    } else {
        pid = fork();
    }
    if (pid < 0) {
        cause = errno;
        return false;
    }
    if (pid == 0) {
        becomeProgram(argv.data(), envp.empty() ? nullptr : envp.data(), o, d);
    }
    if (master >= 0) {
        fcntl(master, F_SETFD, FD_CLOEXEC);
    }
    if (o.reportExecFailure) {
        close(Descriptors::take(d.report[1]));
        int why = 0;
        ssize_t n;
        do {
            n = read(d.report[0], &why, sizeof why);  // empty: the exec closed it, it runs
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof why)) {
            waitpid(pid, nullptr, 0);
            if (master >= 0) {
                close(master);
            }
            cause = why;
            return false;
        }
    }
    out.pid = pid;
    out.console =
        o.console == SpawnOptions::Console::Pipe ? Descriptors::take(d.console[0]) : master;
    out.input = o.inputPipe ? Descriptors::take(d.input[1]) : -1;
    return true;
}

namespace {

Ending endingOf(int status) {
    Ending how;
    how.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    how.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return how;
}

}  // namespace

bool reapIfEnded(pid_t pid, Ending& how) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) {
        return false;
    }
    how = endingOf(status);
    return true;
}

Ending stopChild(pid_t pid, int graceMs) {
    Ending how;
    if (graceMs > 0) {
        kill(pid, SIGTERM);
        for (int waited = 0; waited < graceMs; waited += 10) {
            if (reapIfEnded(pid, how)) {
                return how;
            }
            usleep(10000);
        }
    }
    kill(pid, SIGKILL);
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped != pid) {
        how.signal = SIGKILL;  // reaped elsewhere: the kill is what ended it
        return how;
    }
    return endingOf(status);
}

ConsoleRead readConsole(int fd, std::string& into) {
    char buf[kConsoleReadBytes];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        return ConsoleRead::Some;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return ConsoleRead::Nothing;
    }
    return ConsoleRead::Closed;
}

}  // namespace support
