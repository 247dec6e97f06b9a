// Captures what this process writes on standard output (fd 1, from any
// thread) between construction and text(), for tests of console lines.
// When the capture ends, what it took is passed on to the real standard
// output, so that test reports printed meanwhile are not lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace support {

class StdoutCapture {
  public:
    StdoutCapture();   // flushes stdout, then sends fd 1 to a temporary file
    ~StdoutCapture();  // puts fd 1 back
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    bool ok() const { return saved_ >= 0; }

    // Everything written so far (stdout is flushed first); capture goes on.
    std::string text();
    // How often `needle` occurs in text().
    size_t count(const std::string& needle);
    // Waits until `needle` occurs `times` times in text() (true), or until
    // `timeout` passes (false).
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout, size_t times = 1);
    // Ends the capture and returns everything written.
    std::string stop();

  private:
    int saved_ = -1;
    int file_ = -1;
};

}  // namespace support
