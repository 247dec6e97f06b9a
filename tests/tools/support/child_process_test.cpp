// The launcher's options: a program pinned to one CPU, its resident memory,
// an environment of its own, a start that fails with its cause, and a
// console read in the background that counts the lines, keeps the tail and
// notes a sanitizer's report; a child stopped gracefully or by a kill, and
// its console read to its end.
#include "child_process.h"
#include "udp_endpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using namespace std::chrono_literals;

// This test program is also the program started: with TOOLKIT_CHILD_LINES
// set it prints that many numbered lines (then a line on standard error
// with TOOLKIT_CHILD_STDERR, and a sanitizer's first line with
// TOOLKIT_CHILD_SANITIZER) and ends; with TOOLKIT_CHILD_WAIT it says
// "ready" and waits to be killed. It starts through the emulator of a cross
// build as the locks do.
const bool kChildRole = [] {
    if (const char* lines = std::getenv("TOOLKIT_CHILD_LINES")) {
        for (long i = 1, n = std::atol(lines); i <= n; ++i) {
            std::printf("line %ld\n", i);
        }
        if (std::getenv("TOOLKIT_CHILD_STDERR") != nullptr) {
            std::fprintf(stderr, "an error line\n");
        }
        if (std::getenv("TOOLKIT_CHILD_SANITIZER") != nullptr) {
            std::printf("==1==ERROR: AddressSanitizer: heap-use-after-free\n");
        }
        std::fflush(stdout);
        _exit(0);
    }
    if (std::getenv("TOOLKIT_CHILD_WAIT") != nullptr) {
        std::printf("ready\n");
        std::fflush(stdout);
        pause();
        _exit(0);
    }
    return false;
}();

std::string self() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

// An environment variable for the children of one test.
struct ScopedEnv {
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { unsetenv(name_); }
    const char* name_;
};

std::string statusField(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return line.substr(line.find_first_not_of(" \t", field.size() + 1));
        }
    }
    return "";
}

TEST(ChildProcess, PinnedToOneCpuAsProcShowsWithItsResidentMemory) {
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    int last = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        last = CPU_ISSET(c, &mine) ? c : last;
    }
    ASSERT_GE(last, 0);
    ScopedEnv wait("TOOLKIT_CHILD_WAIT", "1");
    support::ChildProcess child;
    child.consoleToPipe();
    child.pinTo(last);
    ASSERT_TRUE(child.start(self()));
    ASSERT_TRUE(child.waitFor("ready\n", 30s)) << child.output();
    EXPECT_EQ(statusField(child.pid(), "Cpus_allowed_list"), std::to_string(last));
    const long resident = child.residentKiB();
    EXPECT_GT(resident, 0);
    EXPECT_GE(child.peakResidentKiB(), resident);
    child.kill();
    EXPECT_EQ(child.residentKiB(), -1);
    EXPECT_EQ(child.endedHow(), "signal 9");

    // A CPU it may not use: it ends before it runs, and says why.
    child.pinTo(CPU_SETSIZE - 1);
    ASSERT_TRUE(child.start(self()));
    EXPECT_EQ(child.waitExit(30s), 127);
    EXPECT_NE(child.output().find("sched_setaffinity"), std::string::npos) << child.output();
    EXPECT_EQ(child.endedHow(), "exit status 127");
}

TEST(ChildProcess, ConsoleReadInTheBackgroundCountsLinesKeepsTheTailNotesASanitizer) {
    struct Case {
        bool sanitizer;
        uint64_t lines;
        const char* tailEnd;
    } cases[] = {
        {false, 20000, "line 19999\nline 20000\n"},
        {true, 20001, "line 20000\n==1==ERROR: AddressSanitizer: heap-use-after-free\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sanitizer ? "with a sanitizer's report" : "without");
        ScopedEnv lines("TOOLKIT_CHILD_LINES", "20000");
        std::unique_ptr<ScopedEnv> sanitizer;
        if (c.sanitizer) {
            sanitizer = std::make_unique<ScopedEnv>("TOOLKIT_CHILD_SANITIZER", "1");
        }
        support::ChildProcess child;
        child.consoleInBackground(256);
        ASSERT_TRUE(child.start(self()));
        ASSERT_EQ(child.waitExit(60s), 0);
        const support::ConsoleSummary seen = child.console();
        EXPECT_EQ(seen.lines, c.lines);
        EXPECT_EQ(seen.sanitizerReport, c.sanitizer);
        EXPECT_EQ(seen.tail.size(), 256u);
        const std::string end = c.tailEnd;
        EXPECT_EQ(seen.tail.substr(seen.tail.size() - end.size()), end);
        EXPECT_TRUE(child.output().empty());  // nothing for the on-demand reader
    }
}

TEST(ChildProcess, StandardOutputAlonePipedShrunkAndFilledBeforeTheStart) {
    ScopedEnv lines("TOOLKIT_CHILD_LINES", "2");
    ScopedEnv errors("TOOLKIT_CHILD_STDERR", "1");
    struct Case {
        bool filled;
    } cases[] = {{false}, {true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filled ? "filled" : "empty");
        support::ChildProcess child;
        const size_t size = child.outputToPipe(true, c.filled);
        ASSERT_EQ(size, 4096u);
        ASSERT_TRUE(child.start(self()));
        // Filled, the program's first write waits until the junk is read.
        ASSERT_TRUE(child.waitForPipedOutput("line 2\n", 30s)) << child.pipedOutput().size();
        EXPECT_EQ(child.pipedOutput(), std::string(c.filled ? size : 0, '.') + "line 1\nline 2\n");
        EXPECT_EQ(child.waitExit(30s), 0);
        EXPECT_EQ(child.output(), "an error line\r\n");  // errors on the terminal
    }
}

// The child's own environment: a variable added, another replaced, and this
// process's own left as it was.
TEST(ChildProcess, EnvironmentOfTheChildsOwnAddsAndReplacesLeavingOursAlone) {
    ScopedEnv lines("TOOLKIT_CHILD_LINES", "20000");
    support::ChildProcess child;
    child.consoleToPipe();
    child.environment("TOOLKIT_CHILD_LINES", "2");
    child.environment("TOOLKIT_CHILD_SANITIZER", "1");
    ASSERT_TRUE(child.start(self()));
    EXPECT_EQ(child.waitExit(30s), 0);
    child.collect(100ms);
    EXPECT_EQ(child.output(),
              "line 1\nline 2\n==1==ERROR: AddressSanitizer: heap-use-after-free\n");
    EXPECT_STREQ(std::getenv("TOOLKIT_CHILD_LINES"), "20000");
    EXPECT_EQ(std::getenv("TOOLKIT_CHILD_SANITIZER"), nullptr);
}

// A program that cannot be run is a failed start with its cause, and
// leaves no descriptor open and no child behind; one that runs hands back
// its console and input closed on exec.
TEST(Spawn, ReportsAFailedExecWithItsCauseAndLeavesNothingOpen) {
    const int before = support::openDescriptorCount();
    support::SpawnOptions options;
    options.inputPipe = true;
    options.reportExecFailure = true;
    support::Spawned started;
    int cause = 0;
    EXPECT_FALSE(support::spawn({"/no/such/program"}, options, started, cause));
    EXPECT_EQ(cause, ENOENT);
    EXPECT_EQ(started.pid, -1);
    EXPECT_EQ(support::openDescriptorCount(), before);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child left to reap

    ASSERT_TRUE(support::spawn({"cat"}, options, started, cause)) << std::strerror(cause);
    for (int fd : {started.console, started.input}) {
        ASSERT_GE(fd, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    close(started.input);  // cat sees the end of its input and ends
    int status = -1;
    EXPECT_EQ(waitpid(started.pid, &status, 0), started.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(started.console);
}

// A child that ends on the graceful request is reaped with SIGTERM; one that
// ignores it is killed once its grace has passed. Its console reads give
// its bytes, nothing while it is silent, and the end once it is gone.
TEST(Spawn, StopsGracefullyThenByAKillAndReadsTheConsoleToItsEnd) {
    const struct {
        const char* script;
        int signal;
    } cases[] = {
        {"echo ready; exec sleep 30", SIGTERM},
        {"trap '' TERM; echo ready; exec sleep 30", SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        support::SpawnOptions options;
        options.console = support::SpawnOptions::Console::Pipe;
        support::Spawned started;
        int cause = 0;
        ASSERT_TRUE(support::spawn({"sh", "-c", c.script}, options, started, cause))
            << std::strerror(cause);
        std::string read;
        while (read.find("ready\n") == std::string::npos) {
            ASSERT_EQ(support::readConsole(started.console, read), support::ConsoleRead::Some);
        }
        fcntl(started.console, F_SETFL, O_NONBLOCK);
        EXPECT_EQ(support::readConsole(started.console, read), support::ConsoleRead::Nothing);
        support::Ending running;
        EXPECT_FALSE(support::reapIfEnded(started.pid, running));

        const support::Ending how = support::stopChild(started.pid, 300);
        EXPECT_EQ(how.signal, c.signal);
        EXPECT_EQ(how.exitStatus, -1);
        EXPECT_EQ(support::readConsole(started.console, read), support::ConsoleRead::Closed);
        EXPECT_EQ(read, "ready\n");
        close(started.console);
    }
}

}  // namespace
