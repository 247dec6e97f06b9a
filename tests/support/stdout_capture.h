// Captures what this process writes on standard output (fd 1, from any
// thread) between construction and text(), for tests of console lines.
#pragma once

#include <string>

namespace test {

class StdoutCapture {
  public:
    StdoutCapture();   // flushes stdout, then sends fd 1 to a temporary file
    ~StdoutCapture();  // puts fd 1 back
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything written so far (stdout is flushed first); capture goes on.
    std::string text();
    // Ends the capture and returns everything written.
    std::string stop();

  private:
    int saved_ = -1;
    int file_ = -1;
};

}  // namespace test
