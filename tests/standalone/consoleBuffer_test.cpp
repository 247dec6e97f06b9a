// The standalone lock's console buffer on a real pipe: what a reader who keeps
// up gets, what a reader who stops loses (whole records, counted once he
// catches up), a reader who goes away, and the bounded flush before exit.
#include "consoleBuffer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A pipe as the console, its read end the test's, as small as the system
// allows so that it fills after a few records.
struct ConsolePipe {
    ConsolePipe() {
        // The program ignores SIGPIPE; so must a test that writes to a pipe
        // whose reader has gone.
        signal(SIGPIPE, SIG_IGN);
        if (pipe2(fds, O_CLOEXEC) == 0) {
            fcntl(fds[0], F_SETPIPE_SZ, 4096);
            fcntl(fds[0], F_SETFL, O_NONBLOCK);  // the read end only: reads never wait
        }
    }
    ~ConsolePipe() {
        closeReader();
        if (fds[1] >= 0) {
            close(fds[1]);
        }
    }
    bool ok() const { return fds[0] >= 0 && fds[1] >= 0; }
    int writer() const { return fds[1]; }
    void closeReader() {
        if (fds[0] >= 0) {
            close(fds[0]);
            fds[0] = -1;
        }
    }
    // Everything the pipe holds now.
    std::string take() {
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    int fds[2] = {-1, -1};
};

TEST(ConsoleBuffer, AReaderWhoKeepsUpGetsEveryRecordAndTheBellWithTheNextLine) {
    ConsolePipe pipe;
    ASSERT_TRUE(pipe.ok());
    ConsoleBuffer console(pipe.writer());

    EXPECT_TRUE(console.put("The door is OPEN...\n"));
    console.writeOut();
    EXPECT_EQ(pipe.take(), "The door is OPEN...\n");
    EXPECT_FALSE(console.pending());

    // The bell ends no line: it waits for the next one, as a line-buffered
    // stream would keep it.
    EXPECT_TRUE(console.put("\a"));
    console.writeOut();
    EXPECT_FALSE(console.pending());
    EXPECT_EQ(pipe.take(), "");
    EXPECT_TRUE(console.put("The door is LOCKED...\n"));
    console.writeOut();
    EXPECT_EQ(pipe.take(), "\aThe door is LOCKED...\n");

    // Bells are not held for ever without a line: past the hold limit they go.
    for (size_t i = 0; i < ConsoleBuffer::kHoldLimit; ++i) {
        console.put("\a");
        console.writeOut();
    }
    std::string bells = pipe.take();
    for (int round = 0; round < 100 && console.pending(); ++round) {
        console.writeOut();  // a page of this small pipe at a time
        bells += pipe.take();
    }
    EXPECT_EQ(bells, std::string(ConsoleBuffer::kHoldLimit, '\a'));
    EXPECT_EQ(console.lost(), 0u);
}

// Numbered lines into a pipe nobody reads: the pipe and the buffer fill,
// later lines are dropped whole; once the reader takes everything, the lines
// are whole and in order, and one line counts exactly the dropped ones.
TEST(ConsoleBuffer, AStalledReaderLosesWholeLinesAndIsToldHowMany) {
    ConsolePipe pipe;
    ASSERT_TRUE(pipe.ok());
    ConsoleBuffer console(pipe.writer());
    const int total = 2000;  // 11 bytes each: 22000 bytes, far more than 4096 + 4096
    int kept = 0;
    for (int i = 0; i < total; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "line %04d\n", i);
        kept += console.put(line) ? 1 : 0;
        console.writeOut();  // never blocks, though nobody reads
    }
    ASSERT_LT(kept, total);
    EXPECT_EQ(console.lost(), static_cast<uint64_t>(total - kept));
    EXPECT_TRUE(console.pending());

    // The reader catches up; the buffer goes on as the pipe takes its bytes.
    std::string got;
    for (int round = 0; round < 1000 && (console.pending() || got.empty()); ++round) {
        got += pipe.take();
        console.writeOut();
    }
    got += pipe.take();
    console.put("after\n");
    console.writeOut();
    got += pipe.take();

    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(got.substr(at, nl - at));
    }
    ASSERT_EQ(got.back(), '\n') << "a partial line";
    ASSERT_EQ(lines.size(), static_cast<size_t>(kept) + 2);  // the count line and "after"
    int previous = -1;
    for (int i = 0; i < kept; ++i) {
        int number = -1;
        int end = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "line %4d%n", &number, &end), 1) << lines[i];
        ASSERT_EQ(static_cast<size_t>(end), lines[i].size()) << lines[i];
        EXPECT_GT(number, previous) << "out of order";
        previous = number;
    }
    unsigned long lost = 0;
    int end = 0;
    ASSERT_EQ(std::sscanf(lines[kept].c_str(), "console: %lu lines lost%n", &lost, &end), 1)
        << lines[kept];
    EXPECT_EQ(static_cast<size_t>(end), lines[kept].size()) << lines[kept];
    EXPECT_EQ(lost, static_cast<unsigned long>(total - kept));
    EXPECT_EQ(lines[kept + 1], "after");
    EXPECT_EQ(console.lost(), 0u);
}

// With the reader gone every write fails: what was buffered is dropped and
// counted, nothing stays pending (so the lock does not spin on the console),
// and no count line is made that could only fail again.
TEST(ConsoleBuffer, AReaderThatGoesAwayCostsOnlyItsLines) {
    ConsolePipe pipe;
    ASSERT_TRUE(pipe.ok());
    pipe.closeReader();
    ConsoleBuffer console(pipe.writer());
    for (int i = 0; i < 3; ++i) {
        console.put("The door is OPEN...\n");
        console.writeOut();
        EXPECT_FALSE(console.pending());
    }
    EXPECT_EQ(console.lost(), 3u);
    console.put("\a");
    EXPECT_TRUE(console.flush(1s));
    EXPECT_EQ(console.lost(), 4u);
}

// Before exit the bell that waits for a line goes out too; a reader who does
// not read makes the flush give up after its limit instead of waiting.
TEST(ConsoleBuffer, FlushWritesHeldBytesAndWaitsABoundedTime) {
    ConsolePipe pipe;
    ASSERT_TRUE(pipe.ok());
    ConsoleBuffer console(pipe.writer());
    console.put("\a");
    EXPECT_TRUE(console.flush(1s));
    EXPECT_EQ(pipe.take(), "\a");

    std::string line(ConsoleBuffer::kChunk - 1, 'x');
    line += '\n';
    for (int i = 0; i < 40; ++i) {  // 10 KB: more than the pipe takes
        console.put(line.c_str());
        console.writeOut();
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(console.flush(200ms));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 10s);
}

}  // namespace
