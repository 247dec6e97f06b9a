// Standard output into a temporary file while a test looks at it.
#include "stdout_capture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace support {

// Swaps descriptor 1 itself, so output that bypasses stdio is caught as well. The constructor
// keeps a duplicate of the real output in saved_ and puts a temporary file at fd 1. text() rereads
// that file from its start, count() and waitFor() search what it returns, and stop() undoes the
// swap and replays the text.
StdoutCapture::StdoutCapture() {
    std::fflush(stdout);
    char name[] = "/tmp/stdout_capture_XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) {
        return;
    }
    unlink(name);
    saved_ = dup(STDOUT_FILENO);
    dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
    stop();
}

std::string StdoutCapture::text() {
    std::fflush(stdout);
    std::string all;
    if (file_ < 0) {
        return all;
    }
    char buf[4096];
    for (off_t at = 0;;) {
        // file_ and fd 1 are duplicates sharing one file offset. pread leaves it alone, whereas a
        // plain read would move the place where the next write lands.
        ssize_t n = pread(file_, buf, sizeof buf, at);
        if (n <= 0) {
            break;
        }
        all.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return all;
}

size_t StdoutCapture::count(const std::string& needle) {
    std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos;
         at = all.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

bool StdoutCapture::waitFor(const std::string& needle, std::chrono::milliseconds timeout,
                            size_t times) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (count(needle) < times) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string StdoutCapture::stop() {
    std::string all = text();
    // A second call, such as the destructor's after an explicit stop(), finds both descriptors at
    // -1, replays nothing and returns an empty string.
    if (saved_ >= 0) {
        dup2(saved_, STDOUT_FILENO);
        ssize_t passed = write(STDOUT_FILENO, all.data(), all.size());
        (void)passed;
        close(saved_);
        saved_ = -1;
    }
    if (file_ >= 0) {
        close(file_);
        file_ = -1;
    }
    return all;
}

}  // namespace support
