// One program under measurement, started by the benchmark driver: its
// console goes to /dev/null, or to a pseudo-terminal when the driver waits
// for a line of it; its resident memory is read from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace bench {

class Program {
  public:
    Program() = default;
    ~Program();  // stops the program if it still runs
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Starts `path` with at most one argument (empty: none). With `terminal`
    // the console is a pseudo-terminal, line-buffered as a user's terminal,
    // to be read with waitFor; otherwise it goes to /dev/null.
    bool start(const std::string& path, const std::string& argument, bool terminal);

    // Reads the terminal until `text` has appeared; false when `timeout`
    // passes first or the program ends.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout);

    // Resident memory in KiB (VmRSS), or -1 when it cannot be read.
    long residentKiB() const;

    // Kills the program and waits for it to end.
    void stop();

  private:
    pid_t pid_ = -1;
    int terminal_ = -1;
    std::string output_;
};

// Now on the monotonic clock, in nanoseconds.
int64_t nowNs();

}  // namespace bench
