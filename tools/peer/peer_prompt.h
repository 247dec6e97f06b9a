// The peer's command input: lines from standard input, with line editing and
// history when standard input is a terminal and the peer is built with
// libedit, plain lines otherwise (a pipe from another program, a file, a
// build without the library). The peer waits on descriptor() beside its
// socket and reads only when it is readable, so input never blocks it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace peer {

class Prompt {
  public:
    // `terminal`: standard input is a terminal, so lines are edited at a
    // prompt where the library is built in and standard output is a
    // terminal too.
    explicit Prompt(bool terminal);
    ~Prompt();  // gives the terminal back as it was
    Prompt(const Prompt&) = delete;
    Prompt& operator=(const Prompt&) = delete;

    int descriptor() const;

    // Takes what standard input has ready and appends every line it
    // completes to `lines` (without the newline). False once input has
    // ended (end of file, or Ctrl-D on an empty line at the prompt).
    bool read(std::vector<std::string>& lines);

    // Writes one line (no newline in `text`) to `to`, standard output or
    // standard error, above the prompt, which is drawn again below it with
    // what has been typed so far.
    void print(const std::string& text, FILE* to);

    // Whether lines are edited at a prompt (libedit on a terminal).
    bool editing() const;

    struct Editor;  // the library's state, where it is built in (named by its callbacks)

  private:
    std::unique_ptr<Editor> editor_;  // null: plain lines
    std::string pending_;             // plain input: a line not yet complete
};

}  // namespace peer
