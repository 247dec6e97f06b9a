// Console capture for the panel: programs on pseudo-terminals, their lines.
#include "panel_console.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace panel {

// Turns the raw output of programs on pseudo-terminals into labelled lines, and starts, polls and
// ends those programs. A ConsoleProgram goes from start through repeated read and endNotice calls
// to stop, and the bytes it read are meant for ConsoleLog::append. That collects them in one
// unfinished line per label, so output arriving in turns does not mix, and finish moves each
// completed line into a deque all labels share. pid_, master_ and reaped_ record what is left to
// do, so that a process is collected once and its terminal closed once.
ConsoleLog::Partial& ConsoleLog::partialOf(const std::string& label) {
    for (Partial& p : partial_) {
        if (p.label == label) {
            return p;
        }
    }
    partial_.push_back({label, ""});
    return partial_.back();
}

void ConsoleLog::finish(Partial& p) {
    lines_.push_back(p.label.empty() ? p.text : p.label + "| " + p.text);
    p.text.clear();
    // Drops the oldest lines across all labels, so a talkative program can push out the lines of a
    // quiet one.
    while (lines_.size() > keep_) {
        lines_.pop_front();
    }
}

void ConsoleLog::append(const std::string& label, const std::string& bytes) {
    Partial& p = partialOf(label);
    for (char c : bytes) {
        if (c == '\n') {
            finish(p);
        } else if (c == '\a') {
            p.text += "[bell]";
            ++bells_;
        } else if (c == '\r') {
            // The terminal's carriage return before each newline.
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // The unsigned cast in the test keeps bytes from 0x80 up, such as parts of UTF-8
            // characters, from counting as negative and ending here. A tab does become '?'.
            p.text += '?';
        } else {
            p.text += c;
        }
    }
}

std::vector<std::string> ConsoleLog::lines() const {
    std::vector<std::string> all(lines_.begin(), lines_.end());
    for (const Partial& p : partial_) {
        if (!p.text.empty()) {
            all.push_back(p.label.empty() ? p.text : p.label + "| " + p.text);
        }
    }
    return all;
}

ConsoleProgram::~ConsoleProgram() {
    stop();
}

bool ConsoleProgram::start(const std::string& commandLine, std::string& error) {
    std::vector<std::string> words;
    std::istringstream in(commandLine);
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    if (words.empty()) {
        error = "no program to start";
        return false;
    }
    name_ = words[0].substr(words[0].find_last_of('/') + 1);
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(const_cast<char*>(w.c_str()));
    }
    argv.push_back(nullptr);

    termios mode{};
    cfmakeraw(&mode);
    mode.c_oflag |= OPOST | ONLCR;  // as a terminal has it: "\n" shows as "\r\n"
    pid_ = forkpty(&master_, nullptr, &mode, nullptr);
    if (pid_ < 0) {
        error = "cannot start " + words[0] + ": " + std::strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        // execvp returns only on failure. The parent's start still returns true then, so the
        // failure shows as the console line printed here and as exit status 127 in endNotice.
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    // Reads never wait: the panel polls the terminal with its other input.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    reaped_ = false;
    return true;
}

std::string ConsoleProgram::read() {
    if (master_ < 0) {
        return "";
    }
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return "";
    }
    if (n <= 0) {
        // The program closed its terminal (it ended).
        close(master_);
        master_ = -1;
        return "";
    }
    return std::string(buf, static_cast<size_t>(n));
}

std::string ConsoleProgram::endNotice() {
    if (pid_ <= 0 || reaped_) {
        return "";
    }
    int status = 0;
    // WNOHANG gives 0 while the program still runs, so this can be polled on every pass.
    if (waitpid(pid_, &status, WNOHANG) != pid_) {
        return "";
    }
    reaped_ = true;
    if (WIFEXITED(status)) {
        return name_ + " ended with exit status " + std::to_string(WEXITSTATUS(status));
    }
    return name_ + " ended by signal " + std::to_string(WTERMSIG(status));
}

void ConsoleProgram::stop(int graceMs) {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGTERM);
        int status = 0;
        // SIGTERM gets graceMs in steps of 10 ms: with 1000, up to 100 checks. SIGKILL cannot be
        // caught, so the waitpid after it may block until the process is collected.
        for (int waited = 0; waited < graceMs; waited += 10) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                break;
            }
            usleep(10000);
        }
        if (!reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            reaped_ = true;
        }
    }
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}

}  // namespace panel
