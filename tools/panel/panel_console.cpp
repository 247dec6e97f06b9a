// Console capture for the panel: programs on pseudo-terminals, their lines.
#include "panel_console.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "monitor_line.h"

namespace panel {

namespace {

// A line left unfinished this long is a line of its own: whatever the
// program prints next starts a new one.
constexpr auto kPartialLineAge = std::chrono::milliseconds(300);
// How many recent log lines are remembered to show each only once.
constexpr size_t kSeenLogLines = 256;

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool parseInteger(const std::string& text, long long& out) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtoll reports overflow through errno and leaves it alone on success, so an old value has
    // to be cleared first.
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// What the console pane shows of text the codec decoded: as a terminal
// shows the lock's own copy (a tab as spaces, any other control byte and
// any byte beyond ASCII as '?'), so both copies of a line read alike.
std::string consoleText(const std::string& text) {
    std::string out;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\t') {
            out += "    ";
        } else {
            out += c < 0x20 || c >= 0x7f ? '?' : ch;
        }
    }
    return out;
}

// The panel's log line of a codec record: a container, module or state
// line; false for any other.
bool fromRecord(const monitor::LogRecord& r, LogLine& out) {
    out = LogLine{};
    switch (r.kind) {
        case monitor::LineKind::Container:
        case monitor::LineKind::Module:
            out.timed = true;
            out.seconds = r.seconds;
            out.nanoseconds = r.nanoseconds;
            out.level = consoleText(r.level);
            out.tag = consoleText(r.source);
            out.text = consoleText(r.text);
            return true;
        case monitor::LineKind::State:
            // A state line stays untimed, so finish() gives it an empty key and it is never
            // matched with another copy.
            out.text = consoleText(r.source.empty() ? r.text : r.source + ":" + r.text);
            return true;
        default:
            return false;
    }
}

// "s seconds, ns nanoseconds:0:level:node:pd:text", the console copy of a
// module line.
bool parseConsoleModule(const std::string& line, LogLine& out) {
    // The offsets used below are the lengths of the fixed words: 10 for " seconds, " and 15 for "
    // nanoseconds:0:". "5 seconds, 42 nanoseconds:0:INFO:n:p:a:b" gives 5, 42, level INFO, tag "p"
    // and text "a:b"; the node "n" is skipped.
    size_t s = line.find(" seconds, ");
    size_t ns = s == std::string::npos ? s : line.find(" nanoseconds:0:", s);
    if (ns == std::string::npos || !parseInteger(line.substr(0, s), out.seconds) ||
        !parseInteger(line.substr(s + 10, ns - s - 10), out.nanoseconds)) {
        return false;
    }
    std::string rest = line.substr(ns + 15);
    size_t levelEnd = rest.find(':');
    // A miss is carried along as npos, because npos + 1 would wrap to 0 and search from the start
    // again. So only the last position needs a test.
    size_t nodeEnd = levelEnd == std::string::npos ? levelEnd : rest.find(':', levelEnd + 1);
    size_t pdEnd = nodeEnd == std::string::npos ? nodeEnd : rest.find(':', nodeEnd + 1);
    if (pdEnd == std::string::npos) {
        return false;
    }
    out.timed = true;
    out.level = rest.substr(0, levelEnd);
    out.tag = rest.substr(nodeEnd + 1, pdEnd - nodeEnd - 1);
    out.text = rest.substr(pdEnd + 1);
    return true;
}

// Two copies of a log line count as one when these strings are equal, so both ways of parsing must
// yield the same fields to the last character. A tab expanded in one copy only would show the line
// twice.
std::string keyOf(const LogLine& l) {
    return std::to_string(l.seconds) + " " + std::to_string(l.nanoseconds) + " " + l.tag + " " +
           l.level + " " + l.text;
}

}  // namespace

bool parseLogLine(const std::string& line, LogLine& out) {
    out = LogLine{};
    // The lock prints its container lines as it sends them; the monitor
    // (--json) prints each line it receives as one record.
    if (startsWith(line, "$4_") || startsWith(line, "$5_")) {
        return fromRecord(monitor::parse(line), out);
    }
    if (startsWith(line, "{")) {
        auto r = monitor::fromJson(line);
        return r && fromRecord(*r, out);
    }
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
        return parseConsoleModule(line, out);
    }
    return false;
}

std::string readableLogLine(const LogLine& line) {
    if (!line.timed) {
        // The last colon parts the instance from its state: "a:b:RUN" reads "state a:b: RUN".
        size_t colon = line.text.rfind(':');
        if (colon == std::string::npos) {
            return "state " + line.text;
        }
        return "state " + line.text.substr(0, colon) + ": " + line.text.substr(colon + 1);
    }
    time_t seconds = static_cast<time_t>(line.seconds);
    tm local{};
    char when[40];
    // A time that localtime_r cannot convert, or nanoseconds outside 0 to 999999999, is shown as
    // raw numbers. Milliseconds are cut, not rounded: 42999999 ns shows as .042.
    if (localtime_r(&seconds, &local) != nullptr && line.nanoseconds >= 0 &&
        line.nanoseconds < 1000000000) {
        std::snprintf(when, sizeof when, "%02d:%02d:%02d.%03lld", local.tm_hour, local.tm_min,
                      local.tm_sec, line.nanoseconds / 1000000);
    } else {
        std::snprintf(when, sizeof when, "%lld.%09lld", line.seconds, line.nanoseconds);
    }
    std::string out = std::string(when) + " " + line.level;
    if (line.tag != "pdTumblerix") {
        out += " " + line.tag;
    }
    return out + " " + line.text;
}

int ConsoleLog::addSource(const std::string& label) {
    sources_.push_back({label, "", {}, false});
    return static_cast<int>(sources_.size() - 1);
}

// Serial numbers go on counting when old entries are dropped, so a Seen can outlive the entry it
// points to; null means that entry is gone. With firstSerial_ 100 and 50 lines, serial 120 is
// index 20 and serial 99 gives null.
ConsoleEntry* ConsoleLog::entryBySerial(size_t serial) {
    if (serial < firstSerial_ || serial - firstSerial_ >= lines_.size()) {
        return nullptr;
    }
    return &lines_[serial - firstSerial_];
}

// Every entry comes in here, with an empty logKey unless it is a timed log line. The other
// source's copy of a remembered line is absorbed, a repeat of the newest entry raises its count,
// and anything else is appended. changes_ goes up in all three cases, so it is not a count of
// lines.
void ConsoleLog::add(ConsoleEntry entry, const std::string& logKey, bool fromMonitor) {
    ++changes_;
    if (!logKey.empty()) {
        for (Seen& s : seen_) {
            // The source must differ: the same key from the same source means the program printed
            // the line again, which is left to the repeat test below.
            if (s.key == logKey && s.source != entry.source) {
                // The other copy of a line already shown. The lock's own copy
                // names the program that printed it.
                ConsoleEntry* shown = entryBySerial(s.serial);
                if (shown != nullptr && s.fromMonitor && !fromMonitor) {
                    // The entry and its Seen must name the same source. If s.source stayed on the
                    // monitor, the next identical line from the program would be absorbed as a
                    // copy instead of being counted as a repeat.
                    shown->source = entry.source;
                    s.source = entry.source;
                    s.fromMonitor = false;
                }
                return;
            }
        }
    }
    if (!lines_.empty() && lines_.back().source == entry.source &&
        lines_.back().text == entry.text && lines_.back().bell == entry.bell) {
        ++lines_.back().repeats;
        return;
    }
    lines_.push_back(std::move(entry));
    if (!logKey.empty()) {
        seen_.push_back(
            {lines_.back().source, fromMonitor, logKey, firstSerial_ + lines_.size() - 1});
        if (seen_.size() > kSeenLogLines) {
            seen_.pop_front();
        }
    }
    while (lines_.size() > keep_) {
        lines_.pop_front();
        ++firstSerial_;
    }
}

// Closes a source's unfinished line and hands it to add(). An empty line becomes an empty entry,
// so blank output lines are kept. The program's own prefix is removed first, because the log forms
// are recognised only at the start of the text.
void ConsoleLog::finish(int source) {
    Source& src = sources_[static_cast<size_t>(source)];
    std::string text = src.partial;
    src.partial.clear();
    // A program that names itself at the start of its lines: the label says it.
    size_t colon = text.find(": ");
    if (colon != std::string::npos && colon > 0) {
        std::string word = text.substr(0, colon);
        const std::string& label = src.label;
        // The word must be the whole label or the part after a dash. With the label "a-peer",
        // "peer: ready" becomes "ready", while "eer: ready" stays, as the character before the
        // match is 'p' and not '-'.
        bool named =
            word == label || (label.size() > word.size() &&
                              label.compare(label.size() - word.size(), word.size(), word) == 0 &&
                              label[label.size() - word.size() - 1] == '-');
        if (named) {
            text.erase(0, colon + 2);
        }
    }
    LogLine log;
    if (parseLogLine(text, log)) {
        // A brace at the start marks the monitor's record, which tells add() which copy this is.
        // The text is not empty here, since parseLogLine() turns an empty line down.
        add({source, readableLogLine(log), 1, false}, log.timed ? keyOf(log) : "", text[0] == '{');
    } else if (auto other = startsWith(text, "{") ? monitor::fromJson(text) : std::nullopt) {
        // A monitoring line of no known kind: shown as the monitor describes it.
        add({source, monitor::describe(*other), 1, false}, "", false);
    } else {
        add({source, text, 1, false}, "", false);
    }
}

// Closes a line that has waited too long, then takes the bytes one by one. The partial text and
// the escape flag live in the Source, so a line or a control sequence may be spread over several
// calls.
void ConsoleLog::append(int source, const std::string& bytes, ConsoleClock::time_point now) {
    Source& src = sources_[static_cast<size_t>(source)];
    if (!src.partial.empty() && now - src.partialAt >= kPartialLineAge) {
        finish(source);
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (src.escape) {
            // A terminal control sequence ends with its final letter.
            if ((c >= 0x40 && c <= 0x7e && c != '[') || c == '\n') {
                src.escape = false;
            }
            continue;
        }
        if (c == '\n') {
            finish(source);
        } else if (c == '\a') {
            // The bell becomes an entry at once and does not close the line being written, so it
            // can stand above text that was printed before it.
            ++bells_;
            add({source, "(bell)", 1, true}, "", false);
        } else if (c == 0x1b) {
            src.escape = true;
        } else if (c == '\r') {
            // The terminal's carriage return before each newline.
        } else if (c == '\t') {
            src.partial += "    ";
        } else if (c < 0x20 || c >= 0x7f) {
            src.partial += '?';
        } else {
            // A log line printed without a newline must not swallow the next.
            if (c == '$' && !src.partial.empty() && bytes.compare(i, 3, "$4_") == 0) {
                finish(source);
            }
            src.partial += static_cast<char>(c);
        }
    }
    // The age counts from the latest output, not from the start of the line, so a line printed
    // slowly in pieces stays one line while each gap is under the limit.
    src.partialAt = now;
}

void ConsoleLog::settle(ConsoleClock::time_point now) {
    for (size_t i = 0; i < sources_.size(); ++i) {
        if (!sources_[i].partial.empty() && now - sources_[i].partialAt >= kPartialLineAge) {
            finish(static_cast<int>(i));
        }
    }
}

bool ConsoleLog::alreadyShown(int source, const std::string& logKey) const {
    for (const Seen& s : seen_) {
        if (s.key == logKey && s.source != source) {
            return true;
        }
    }
    return false;
}

void ConsoleLog::note(int source, const std::string& line) {
    Source& src = sources_[static_cast<size_t>(source)];
    // The unfinished line is closed first, so the note stands below what the program had already
    // printed.
    if (!src.partial.empty()) {
        finish(source);
    }
    add({source, line, 1, false}, "", false);
}

std::vector<ConsoleEntry> ConsoleLog::lines() const {
    std::vector<ConsoleEntry> all(lines_.begin(), lines_.end());
    for (size_t i = 0; i < sources_.size(); ++i) {
        const std::string& partial = sources_[i].partial;
        if (partial.empty()) {
            continue;
        }
        LogLine log;
        // The buffers are only read here, so an unfinished line may show again, longer, in the
        // next call. A timed line whose other copy is shown is left out, since add() would absorb
        // it on completion and it would vanish from the pane. An unfinished state line appears as
        // raw text.
        if (parseLogLine(partial, log) && log.timed) {
            if (!alreadyShown(static_cast<int>(i), keyOf(log))) {
                all.push_back({static_cast<int>(i), readableLogLine(log), 1, false});
            }
        } else {
            all.push_back({static_cast<int>(i), partial, 1, false});
        }
    }
    return all;
}

std::string ConsoleLog::lastLine(int source) const {
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
        if (it->source == source && !it->bell) {
            return it->text;
        }
    }
    return "";
}

std::vector<std::string> wrapText(const std::string& text, int width) {
    std::vector<std::string> rows;
    size_t w = width > 0 ? static_cast<size_t>(width) : 1;
    std::string rest = text;
    while (rest.size() > w) {
        // The search includes index w, so a word that ends right at the edge still fits. "alpha
        // beta" at width 7 is cut at 5 and leaves "beta". "ab cdefghijk" at width 8 has its space
        // at 2, below 8 / 2, so the row is "ab cdefg".
        size_t cut = rest.rfind(' ', w);
        if (cut == std::string::npos || cut < w / 2) {
            cut = w;  // no space near the edge: cut the word
        }
        rows.push_back(rest.substr(0, cut));
        size_t next = rest.find_first_not_of(' ', cut);
        rest = next == std::string::npos ? "" : rest.substr(next);
    }
    if (!rest.empty() || rows.empty()) {
        rows.push_back(rest);
    }
    return rows;
}

std::string cutAtWord(const std::string& text, int width) {
    if (width <= 0) {
        return "";
    }
    size_t w = static_cast<size_t>(width);
    if (text.size() <= w) {
        return text;
    }
    // "Lock, then reset" at width 7 finds the space at 5, and the loop below takes the comma off
    // "Lock,".
    size_t cut = text.rfind(' ', w);
    if (cut == std::string::npos || cut == 0) {
        return text.substr(0, w);
    }
    std::string shown = text.substr(0, cut);
    while (!shown.empty() && (shown.back() == ',' || shown.back() == ' ' || shown.back() == '-' ||
                              shown.back() == ':' || shown.back() == ';')) {
        shown.pop_back();
    }
    return shown;
}

ConsoleWindow consoleWindow(const ConsoleLog& log, int width, int height, int scroll,
                            int lastTotal) {
    std::vector<ConsoleRow> all;
    for (const ConsoleEntry& e : log.lines()) {
        std::string text = e.text;
        if (e.repeats > 1) {
            text += "  (x" + std::to_string(e.repeats) + ")";
        }
        bool first = true;
        for (std::string& r : wrapText(text, width)) {
            all.push_back({e.source, first, std::move(r), e.bell});
            first = false;
        }
    }
    ConsoleWindow w;
    w.total = static_cast<int>(all.size());
    int view = std::max(0, height);
    // With 100 rows in all, a view of 10, a scroll of 5 and a last total of 97, the scroll becomes
    // 8 and the top row is 100 - 10 - 8 = 82, the same row as before. The clamp below also brings
    // any oversized scroll down to the oldest rows.
    if (scroll > 0) {
        scroll += w.total - lastTotal;  // keep the view on what the user scrolled to
    }
    w.scroll = std::max(0, std::min(scroll, w.total - view));
    int first = std::max(0, w.total - view - w.scroll);
    for (int i = 0; i < view && first + i < w.total; ++i) {
        ConsoleRow row = all[static_cast<size_t>(first + i)];
        row.named = row.named || i == 0;
        w.rows.push_back(std::move(row));
    }
    return w;
}

ConsoleProgram::~ConsoleProgram() {
    stop();
}

// Returns only once the exec has succeeded or failed. The members describe one program at a time:
// pid_, master_ and input_ are overwritten here, so a program started earlier has to be stopped
// first.
bool ConsoleProgram::start(const std::string& commandLine, std::string& error, bool takesInput) {
    std::vector<std::string> words;
    std::istringstream in(commandLine);
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    if (words.empty()) {
        error = "no program to start";
        return false;
    }
    commandLine_ = commandLine;
    takesInput_ = takesInput;
    name_ = words[0].substr(words[0].find_last_of('/') + 1);
    // These pointers refer into the strings of words, which must stay unchanged until the exec.
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(const_cast<char*>(w.c_str()));
    }
    argv.push_back(nullptr);

    int commands[2] = {-1, -1};
    if (takesInput && pipe2(commands, O_CLOEXEC) != 0) {
        error = "cannot start " + words[0] + ": " + std::strerror(errno);
        return false;
    }
    // The child writes why its exec failed here; the exec closes it, so an
    // empty read means the program runs.
    int started[2] = {-1, -1};
    if (pipe2(started, O_CLOEXEC) != 0) {
        error = "cannot start " + words[0] + ": " + std::strerror(errno);
        if (takesInput) {
            close(commands[0]);
            close(commands[1]);
        }
        return false;
    }
    termios mode{};
    // cfmakeraw clears OPOST, so the output flags have to be set after it.
    cfmakeraw(&mode);
    mode.c_oflag |= OPOST | ONLCR;  // as a terminal has it: "\n" shows as "\r\n"
    pid_ = forkpty(&master_, nullptr, &mode, nullptr);
    if (pid_ < 0) {
        error = "cannot start " + words[0] + ": " + std::strerror(errno);
        if (takesInput) {
            close(commands[0]);
            close(commands[1]);
        }
        close(started[0]);
        close(started[1]);
        return false;
    }
    if (pid_ == 0) {
        if (takesInput) {
            dup2(commands[0], STDIN_FILENO);  // the copy is not closed on exec
        }
        execvp(argv[0], argv.data());
        int cause = errno;
        // An int is small enough for a pipe to take in one piece, so the parent reads the whole
        // cause or nothing. _exit then leaves without flushing stdio buffers copied from the
        // parent, whose contents would otherwise be printed twice.
        ssize_t told = ::write(started[1], &cause, sizeof cause);
        (void)told;
        _exit(127);
    }
    // The parent's write end must be closed before the read: while it is open the pipe has no end,
    // and after a successful exec the read would wait forever.
    close(started[1]);
    int cause = 0;
    ssize_t n;
    do {
        n = ::read(started[0], &cause, sizeof cause);
    } while (n < 0 && errno == EINTR);
    close(started[0]);
    if (n == static_cast<ssize_t>(sizeof cause)) {
        error = "cannot start " + words[0] + ": " + std::strerror(cause);
        // The failed child is waited for here, because with pid_ at -1 neither endNotice() nor
        // stop() would collect it.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        close(master_);
        master_ = -1;
        if (takesInput) {
            close(commands[0]);
            close(commands[1]);
        }
        return false;
    }
    // The programs started after this one must not hold its terminal or its
    // input; reads never wait: the panel polls the terminal with its other input.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (takesInput) {
        close(commands[0]);
        input_ = commands[1];
        fcntl(input_, F_SETFL, fcntl(input_, F_GETFL) | O_NONBLOCK);
    }
    reaped_ = false;
    return true;
}

bool ConsoleProgram::send(const std::string& line) {
    if (input_ < 0) {
        return false;
    }
    std::string bytes = line + "\n";
    ssize_t n = ::write(input_, bytes.data(), bytes.size());
    return n == static_cast<ssize_t>(bytes.size());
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
    // Linux reports a terminal that no process holds open any more as the error EIO, not as end of
    // file, so both count as the end. The process itself is collected separately, by endNotice()
    // or stop().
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
    if (waitpid(pid_, &status, WNOHANG) != pid_) {
        return "";
    }
    // Besides giving the notice only once, this keeps stop() from signalling a pid that the system
    // may have given to another process.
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
        // The default of 1000 ms allows 100 checks, 10 ms apart. A grace of 0 skips the loop and
        // goes straight to SIGKILL, which a program cannot catch or ignore.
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
    // Output not yet read is lost with the terminal. commandLine_ and takesInput_ are kept, which
    // restart() needs.
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

}  // namespace panel
