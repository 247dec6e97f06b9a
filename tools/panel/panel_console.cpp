// Console capture for the panel: programs on pseudo-terminals, their lines.
#include "panel_console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "monitor_line.h"
#include "spawn.h"

namespace panel {

namespace {

// A line left unfinished this long is a line of its own: whatever the
// program prints next starts a new one.
constexpr auto kPartialLineAge = std::chrono::milliseconds(300);
// How many recent log lines are remembered to show each only once.
constexpr size_t kSeenLogLines = 256;

// compare() clips the range to the text's end, so a text shorter than the prefix just compares
// unequal and needs no length check.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// What the console pane shows of text the codec decoded: as a terminal
// shows the lock's own copy (a tab as spaces, any other control byte and
// any byte beyond ASCII as '?'), so both copies of a line read alike.
std::string consoleText(const std::string& text) {
    std::string out;
    for (char ch : text) {
        // Plain char may be signed, which would make bytes from 0x80 up negative. The test is by
        // byte, so a two-byte UTF-8 letter gives two question marks.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\t') {
            out += "    ";
        } else {
            out += c < 0x20 || c >= 0x7f ? '?' : ch;
        }
    }
    return out;
}

// Only these kinds carry a time to tell one line from another, so only they get a key; state lines
// are never matched as copies.
bool timed(const monitor::LogRecord& r) {
    return r.kind == monitor::LineKind::Container || r.kind == monitor::LineKind::Module;
}

// What makes two copies of a timed line one line: its time, source, level
// and text as the pane shows them.
std::string keyOf(const monitor::LogRecord& r) {
    // For example "5 1000000 pdTumblerix INFO open". The kind is not part of the key. Source,
    // level and text pass through consoleText() because the lock's copy was already flattened that
    // way by append(), while the monitor's JSON copy decodes to the original bytes.
    return std::to_string(r.seconds) + " " + std::to_string(r.nanoseconds) + " " +
           consoleText(r.source) + " " + consoleText(r.level) + " " + consoleText(r.text);
}

}  // namespace

std::string readableLogLine(const monitor::LogRecord& line) {
    if (!timed(line)) {
        // Instance and state are joined and split again at the last colon, so a name that holds
        // colons stays whole: "a:b" with "RUNNING" gives "state a:b: RUNNING". A record without a
        // source goes through the same split on its text alone.
        const std::string state =
            consoleText(line.source.empty() ? line.text : line.source + ":" + line.text);
        size_t colon = state.rfind(':');
        if (colon == std::string::npos) {
            return "state " + state;
        }
        return "state " + state.substr(0, colon) + ": " + state.substr(colon + 1);
    }
    time_t seconds = static_cast<time_t>(line.seconds);
    tm local{};
    char when[40];
    // The fields come from outside and may be negative or huge. localtime_r() returns null when
    // the year does not fit; then, or with nanoseconds out of range, the raw numbers are shown.
    // Milliseconds are cut, not rounded: 987654321 shows as .987.
    if (localtime_r(&seconds, &local) != nullptr && line.nanoseconds >= 0 &&
        line.nanoseconds < 1000000000) {
        std::snprintf(when, sizeof when, "%02d:%02d:%02d.%03lld", local.tm_hour, local.tm_min,
                      local.tm_sec, line.nanoseconds / 1000000);
    } else {
        std::snprintf(when, sizeof when, "%lld.%09lld", line.seconds, line.nanoseconds);
    }
    const std::string tag = consoleText(line.source);
    std::string out = std::string(when) + " " + consoleText(line.level);
    if (tag != "pdTumblerix") {
        out += " " + tag;
    }
    return out + " " + consoleText(line.text);
}

// The number is an index into sources_, from which nothing is ever removed, so it stays good for
// the log's lifetime. The other methods index with it unchecked: pass only numbers returned here.
int ConsoleLog::addSource(const std::string& label) {
    sources_.push_back({label, "", {}, false});
    return static_cast<int>(sources_.size() - 1);
}

// Serials count the entries ever stored and do not shift when old ones are dropped. With
// firstSerial_ 10 and three lines, 10 to 12 are found, while 9 and 13 give null. Use the pointer
// at once, before lines_ changes.
ConsoleEntry* ConsoleLog::entryBySerial(size_t serial) {
    if (serial < firstSerial_ || serial - firstSerial_ >= lines_.size()) {
        return nullptr;
    }
    return &lines_[serial - firstSerial_];
}

void ConsoleLog::add(ConsoleEntry entry, const std::string& logKey, bool fromMonitor) {
    // Counted before any early return, so a viewer also notices a repeat or a mere change of an
    // entry's source.
    ++changes_;
    if (!logKey.empty()) {
        for (Seen& s : seen_) {
            // The source must differ: one program printing the same line twice has really printed
            // two, which the repeat count below handles.
            if (s.key == logKey && s.source != entry.source) {
                // The other copy of a line already shown. The lock's own copy
                // names the program that printed it.
                ConsoleEntry* shown = entryBySerial(s.serial);
                // The entry may have been dropped from lines_ since. If not, the entry and its
                // record change source together; otherwise a later copy from the monitor would be
                // compared with the wrong program.
                if (shown != nullptr && s.fromMonitor && !fromMonitor) {
                    shown->source = entry.source;
                    s.source = entry.source;
                    s.fromMonitor = false;
                }
                return;
            }
        }
    }
    // Only the newest entry is compared, so A, B, A stays three entries. Comparing the bell flag
    // keeps a program's printed text "(bell)" apart from a real bell.
    if (!lines_.empty() && lines_.back().source == entry.source &&
        lines_.back().text == entry.text && lines_.back().bell == entry.bell) {
        ++lines_.back().repeats;
        return;
    }
    lines_.push_back(std::move(entry));
    if (!logKey.empty()) {
        // The source is read from the stored entry because the parameter has been moved from. The
        // serial is that of the entry just pushed.
        seen_.push_back(
            {lines_.back().source, fromMonitor, logKey, firstSerial_ + lines_.size() - 1});
        if (seen_.size() > kSeenLogLines) {
            seen_.pop_front();
        }
    }
    // firstSerial_ must advance with each entry removed, or the serials held in seen_ would point
    // at other lines.
    while (lines_.size() > keep_) {
        lines_.pop_front();
        ++firstSerial_;
    }
}

// Turns the partial text into an entry: drops the program's own prefix, then tries the codec, and
// falls back to the plain text. A bare newline arrives here with empty text and becomes a blank
// entry.
void ConsoleLog::finish(int source) {
    Source& src = sources_[static_cast<size_t>(source)];
    std::string text = src.partial;
    src.partial.clear();
    // A program that names itself at the start of its lines: the label says it.
    size_t colon = text.find(": ");
    if (colon != std::string::npos && colon > 0) {
        std::string word = text.substr(0, colon);
        const std::string& label = src.label;
        // The word must be the whole label or its last part after a hyphen. Under the label
        // "tumblerix-monitor", "monitor: listening" is shown as "listening", while "itor:
        // listening" keeps its prefix.
        bool named =
            word == label || (label.size() > word.size() &&
                              label.compare(label.size() - word.size(), word.size(), word) == 0 &&
                              label[label.size() - word.size() - 1] == '-');
        if (named) {
            text.erase(0, colon + 2);
        }
    }
    if (auto log = monitor::readConsoleLine(text)) {
        add({source, readableLogLine(*log), 1, false}, timed(*log) ? keyOf(*log) : "",
            text[0] == '{');
    } else if (auto other = startsWith(text, "{") ? monitor::fromJson(text) : std::nullopt) {
        // A monitoring line of no known kind: shown as the monitor describes it.
        add({source, monitor::describe(*other), 1, false}, "", false);
    } else {
        add({source, text, 1, false}, "", false);
    }
}

void ConsoleLog::append(int source, const std::string& bytes, ConsoleClock::time_point now) {
    Source& src = sources_[static_cast<size_t>(source)];
    // The age runs from the last append(), not from the start of the line, and must be tested
    // before the new bytes are joined to the old text.
    if (!src.partial.empty() && now - src.partialAt >= kPartialLineAge) {
        finish(source);
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The state lives in the source, so a sequence split between two reads is still skipped
        // whole. In ESC [ 3 1 m the bracket is no end although it lies in the range; the m is. A
        // newline ends the skipping at the latest.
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
            ++bells_;
            // The bell is entered at once and the partial line left alone, so it stands before the
            // line during which it rang.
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
    src.partialAt = now;
}

// append() checks the age only when a program prints again; this call completes the last words of
// one that has gone quiet.
void ConsoleLog::settle(ConsoleClock::time_point now) {
    for (size_t i = 0; i < sources_.size(); ++i) {
        if (!sources_[i].partial.empty() && now - sources_[i].partialAt >= kPartialLineAge) {
            finish(static_cast<int>(i));
        }
    }
}

// The same test as in add(), but without changing anything, for lines not yet complete.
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
    // Completing the program's unfinished line first keeps it ahead of the note and stops later
    // output from being joined to it.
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
        // Decoded as finish() would do it, so a log line does not change its look when its newline
        // arrives. Other partial text is shown raw, its prefix included.
        auto log = monitor::readConsoleLine(partial);
        if (log && timed(*log)) {
            if (!alreadyShown(static_cast<int>(i), keyOf(*log))) {
                all.push_back({static_cast<int>(i), readableLogLine(*log), 1, false});
            }
        } else {
            all.push_back({static_cast<int>(i), partial, 1, false});
        }
    }
    return all;
}

std::string ConsoleLog::lastLine(int source) const {
    // As the pane shows it: a line still without its newline is the last.
    std::vector<ConsoleEntry> shown = lines();
    // Unfinished lines come last in lines(), so searching backwards finds them before any complete
    // line of the source.
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
        if (it->source == source && !it->bell) {
            return it->text;
        }
    }
    return "";
}

ConsoleWindow consoleWindow(const ConsoleLog& log, int width, int height, int scroll,
                            int lastTotal) {
    std::vector<ConsoleRow> all;
    for (const ConsoleEntry& e : log.lines()) {
        std::string text = e.text;
        if (e.repeats > 1) {
            // The count is added before wrapping, so it takes part in the width and may fall on a
            // row of its own.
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
    // A scroll of 0 stays with the newest row. Otherwise, a scroll of 5 with the total grown from
    // 100 to 103 becomes 8, and the same rows remain in view.
    if (scroll > 0) {
        scroll += w.total - lastTotal;  // keep the view on what the user scrolled to
    }
    // The outer max matters when the rows do not fill the view: 3 rows in a height of 10 give -7,
    // hence 0. It also brings an oversized request down to the topmost position.
    w.scroll = std::max(0, std::min(scroll, w.total - view));
    // With 100 rows, a height of 10 and a scroll of 5, rows 85 to 94 are shown, counted from 0.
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

// The process id and descriptors of an earlier run are overwritten without being closed, so stop()
// must come first when a program is started again.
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
    // Without a slash find_last_of() gives npos, and adding 1 wraps to 0, which takes the whole
    // word.
    name_ = words[0].substr(words[0].find_last_of('/') + 1);
    support::SpawnOptions options;
    options.inputPipe = takesInput;
    options.reportExecFailure = true;
    support::Spawned started;
    int cause = 0;
    if (!support::spawn(words, options, started, cause)) {
        error = "cannot start " + words[0] + ": " + std::strerror(cause);
        return false;
    }
    pid_ = started.pid;
    master_ = started.console;
    input_ = started.input;
    // Reads and writes never wait: the panel polls the terminal with its
    // other input.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (input_ >= 0) {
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
    // The pipe does not block: when it is full, write() fails or takes only a part, and both count
    // as failure. After a partial write the program may already have the start of the line.
    ssize_t n = ::write(input_, bytes.data(), bytes.size());
    return n == static_cast<ssize_t>(bytes.size());
}

std::string ConsoleProgram::read() {
    if (master_ < 0) {
        return "";
    }
    std::string bytes;
    // Bytes may have been read before the close was seen, so they are returned even then. Setting
    // master_ to -1 makes later calls return empty and tells descriptor()'s caller to stop
    // waiting.
    if (support::readConsole(master_, bytes) == support::ConsoleRead::Closed) {
        // The program closed its terminal (it ended).
        close(master_);
        master_ = -1;
    }
    return bytes;
}

std::string signalName(int signal) {
    static constexpr struct {
        int number;
        const char* name;
    } kNames[] = {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},
                  {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},
                  {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"},
                  {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
                  {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}};
    std::string number = "signal " + std::to_string(signal);
    for (const auto& n : kNames) {
        if (n.number == signal) {
            return std::string(n.name) + " (" + number + ")";
        }
    }
    // strsignal() may reuse its buffer on the next call; the text is copied into the result at
    // once.
    const char* described = strsignal(signal);
    return described != nullptr ? number + " (" + described + ")" : number;
}

std::string ConsoleProgram::endNotice() {
    // Once reaped, the process id may be given to another process, so it must not be waited for
    // again. The same flag makes the notice appear only once, and not at all after stop().
    if (pid_ <= 0 || reaped_) {
        return "";
    }
    support::Ending how;
    if (!support::reapIfEnded(pid_, how)) {
        return "";
    }
    reaped_ = true;
    if (how.signal == 0) {
        return name_ + " ended with exit status " + std::to_string(how.exitStatus);
    }
    return name_ + " ended by " + signalName(how.signal);
}

// Can be called repeatedly, as the destructor does after an explicit stop: each part is marked as
// done. The program is ended before its terminal closes, since closing that first could hang it up
// before the polite request.
void ConsoleProgram::stop(int graceMs) {
    if (pid_ > 0 && !reaped_) {
        support::stopChild(pid_, graceMs);
        reaped_ = true;
    }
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
