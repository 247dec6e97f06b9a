// The console writer thread, with this process's standard output a pipe:
// the bell reaches the reader without another record behind it, and a reader
// who stops costs whole lines, counted in one line once it reads again. The
// writer runs for the rest of the process, so these tests have an executable
// of their own; their report goes to the standard output the test started
// with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ecoaConsole.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> taskRuns{0};

uint64_t countingTask(uint64_t /*nowNs*/) {
    taskRuns.fetch_add(1);
    return UINT64_MAX;  // nothing to do until woken
}

// The read end of the pipe that is the process's standard output.
class ConsoleOnAPipe : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        std::fflush(stdout);
        report = dup(STDOUT_FILENO);
        ASSERT_GE(dup2(ends[1], STDOUT_FILENO), 0);
        close(ends[1]);
        reader = ends[0];
        // The test's own report goes where it went before (the C library's
        // stdout is a variable it lets a program set).
        stdout = fdopen(report, "w");
        ASSERT_NE(stdout, nullptr);
        ASSERT_TRUE(ecoaConsole__Start(countingTask));
    }

    // What the reader gets within `timeout` of each read, until `until`
    // appears or `timeout` passes without a byte.
    static std::string read(const std::string& until, std::chrono::milliseconds timeout) {
        std::string got;
        char buf[65536];
        while (got.find(until) == std::string::npos) {
            pollfd p{reader, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
                break;
            }
            const ssize_t n = ::read(reader, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    static int reader;
    static int report;
};

int ConsoleOnAPipe::reader = -1;
int ConsoleOnAPipe::report = -1;

TEST_F(ConsoleOnAPipe, TheBellAloneReachesTheReaderAtOnce) {
    const int before = taskRuns.load();
    ecoaConsole__Write("\a", 1);
    // The writer sleeps without limit (its task asks for nothing); only the
    // wake of the record itself gets the bell out.
    EXPECT_EQ(read("\a", 10s), "\a");
    ecoaConsole__Wake();
    for (int i = 0; i < 1000 && taskRuns.load() == before; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(taskRuns.load(), before) << "a wake runs the writer's task";
}

TEST_F(ConsoleOnAPipe, AReaderWhoStopsLosesWholeLinesCountedOnceItReadsAgain) {
    // Far more than the pipe and the ring hold together while nobody reads.
    constexpr int kLines = 30000;
    for (int i = 0; i < kLines; ++i) {
        ecoaConsole__Print("line %05d\n", i);
    }
    // The writer may also fall behind the writing thread while the pipe has
    // room: then a count comes out early, and the lines go on after it.
    std::string got;
    int kept = 0;
    int lost = 0;
    int next = 0;
    while (kept + lost < kLines) {
        const std::string more = read(" lines lost\n", 10s);
        ASSERT_FALSE(more.empty()) << kept << " lines and " << lost << " lost so far";
        got += more;
        size_t start = 0;
        size_t end;
        while ((end = got.find('\n', start)) != std::string::npos) {
            const std::string line = got.substr(start, end + 1 - start);
            int i = -1;
            int n = -1;
            if (std::sscanf(line.c_str(), "line %d", &i) == 1 && line.size() == 11) {
                EXPECT_GE(i, next) << "out of order";
                next = i + 1;
                ++kept;
            } else {
                ASSERT_EQ(std::sscanf(line.c_str(), "console: %d lines lost", &n), 1)
                    << "not a whole line: " << line;
                EXPECT_EQ(line, "console: " + std::to_string(n) + " lines lost\n");
                lost += n;
            }
            start = end + 1;
        }
        got.erase(0, start);
    }
    EXPECT_EQ(got, "") << "a partial line at the end";
    EXPECT_GT(lost, 0);
    EXPECT_EQ(kept + lost, kLines) << "every line is written or counted";

    // And the console goes on afterwards.
    ecoaConsole__Line("after");
    EXPECT_EQ(read("after\n", 10s), "after\n");
}

// A console on a full disk: every write fails. The lines are lost and
// counted, and the count comes once the console takes writes again.
TEST_F(ConsoleOnAPipe, LinesThatCannotBeWrittenAreCountedOnceWritesSucceedAgain) {
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const int pipeEnd = dup(STDOUT_FILENO);
    ASSERT_GE(dup2(full, STDOUT_FILENO), 0);
    for (int i = 0; i < 3; ++i) {
        ecoaConsole__Print("on a full disk %d\n", i);
    }
    ecoaConsole__Drain();  // the writer tries them (and the count) meanwhile
    ASSERT_GE(dup2(pipeEnd, STDOUT_FILENO), 0);
    close(pipeEnd);
    close(full);
    ecoaConsole__Line("after");
    const std::string got = read("console: 3 lines lost\n", 10s);
    EXPECT_EQ(got.find("on a full disk"), std::string::npos) << got;
    EXPECT_NE(got.find("console: 3 lines lost\n"), std::string::npos) << got;
}

}  // namespace
