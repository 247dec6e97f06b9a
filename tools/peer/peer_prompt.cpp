// The peer's prompt over libedit, fed one character at a time whenever
// standard input is readable, or plain line reading.
#include "peer_prompt.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>

#ifdef TUMBLERIX_PEER_LIBEDIT
#include <histedit.h>
#endif

namespace peer {

namespace {

constexpr int kHistoryLines = 500;
constexpr char kEndOfInput = 4;  // Ctrl-D

}  // namespace

struct Prompt::Editor {
#ifdef TUMBLERIX_PEER_LIBEDIT
    EditLine* line = nullptr;
    History* history = nullptr;
    // What the character reader below saw: the input has ended (end of
    // file or an error), and the last character read.
    bool ended = false;
    wchar_t last = 0;
#endif
};

#ifdef TUMBLERIX_PEER_LIBEDIT
namespace {

const char* promptText(EditLine*) {
    return "peer> ";
}

// The editor's reading of one character from standard input, a multibyte
// character whole, noting what it saw. The editor gives no line back both
// at the end of input and when editing has emptied the line (Ctrl-U, Ctrl-W,
// backspace over everything); only this tells the two apart.
int readCharacter(EditLine* line, wchar_t* out) {
    void* data = nullptr;
    el_get(line, EL_CLIENTDATA, &data);
    auto* editor = static_cast<Prompt::Editor*>(data);
    std::mbstate_t state{};
    for (;;) {
        char byte;
        ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            editor->ended = true;
            return n == 0 ? 0 : -1;
        }
        wchar_t c;
        size_t used = std::mbrtowc(&c, &byte, 1, &state);
        if (used == static_cast<size_t>(-2)) {
            continue;  // more bytes of this character to come
        }
        if (used == static_cast<size_t>(-1)) {
            c = static_cast<unsigned char>(byte);  // not valid here: the byte as it is
        }
        *out = c;
        editor->last = c;
        return 1;
    }
}

}  // namespace
#endif

Prompt::Prompt(bool terminal) {
#ifdef TUMBLERIX_PEER_LIBEDIT
    // The editor draws on standard output; with output to a file or a pipe
    // it would read whole lines, blocking the peer, so lines stay plain.
    if (terminal && isatty(STDOUT_FILENO)) {
        editor_ = std::make_unique<Editor>();
        editor_->line = el_init("tumblerix-pf-peer", stdin, stdout, stderr);
        editor_->history = history_init();
        HistEvent event;
        history(editor_->history, &event, H_SETSIZE, kHistoryLines);
        history(editor_->history, &event, H_SETUNIQUE, 1);
        el_set(editor_->line, EL_HIST, history, editor_->history);
        el_set(editor_->line, EL_PROMPT, promptText);
        el_set(editor_->line, EL_EDITOR, "emacs");
        // The peer handles its own signals.
        el_set(editor_->line, EL_SIGNAL, 0);
        el_set(editor_->line, EL_CLIENTDATA, editor_.get());
        el_set(editor_->line, EL_GETCFN, readCharacter);
        // One character per call, so that reading never blocks the peer;
        // this also puts the terminal into editing mode and draws the prompt.
        el_set(editor_->line, EL_UNBUFFERED, 1);
    }
#else
    (void)terminal;
#endif
}

Prompt::~Prompt() {
#ifdef TUMBLERIX_PEER_LIBEDIT
    if (editor_) {
        el_set(editor_->line, EL_UNBUFFERED, 0);  // the terminal as it was
        el_end(editor_->line);
        history_end(editor_->history);
        std::fputs("\r\033[K", stdout);
        std::fflush(stdout);
    }
#endif
}

int Prompt::descriptor() const {
    return STDIN_FILENO;
}

bool Prompt::editing() const {
    return editor_ != nullptr;
}

bool Prompt::read(std::vector<std::string>& lines) {
#ifdef TUMBLERIX_PEER_LIBEDIT
    if (editor_) {
        const LineInfo* before = el_line(editor_->line);
        bool wasEmpty = before->lastchar == before->buffer;
        int count = 0;
        const char* text = el_gets(editor_->line, &count);
        if (text == nullptr) {
            // The end of input, Ctrl-D on an empty line; otherwise editing
            // has just emptied the line, which is no reason to end.
            return !(editor_->ended || (wasEmpty && editor_->last == kEndOfInput));
        }
        if (count < 0 || (count == 1 && text[0] == kEndOfInput)) {
            return false;
        }
        if (count > 0 && (text[count - 1] == '\n' || text[count - 1] == '\r')) {
            std::string line(text, static_cast<size_t>(count - 1));
            if (!line.empty()) {
                HistEvent event;
                history(editor_->history, &event, H_ENTER, line.c_str());
            }
            lines.push_back(line);
            // Start the next line afresh: an empty buffer, the terminal in
            // editing mode again, the prompt drawn.
            el_set(editor_->line, EL_UNBUFFERED, 0);
            el_set(editor_->line, EL_UNBUFFERED, 1);
            el_set(editor_->line, EL_PREP_TERM, 1);
        }
        return true;
    }
#endif
    char buf[512];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
        return true;
    }
    if (n <= 0) {
        if (!pending_.empty()) {
            lines.push_back(pending_);  // the last line had no newline
            pending_.clear();
        }
        return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, nl);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        pending_.erase(0, nl + 1);
    }
    return true;
}

void Prompt::print(const std::string& text, FILE* to) {
#ifdef TUMBLERIX_PEER_LIBEDIT
    if (editor_) {
        // Over the prompt's line (the prompt is on standard output), then
        // the prompt and what has been typed drawn again below it.
        std::fputs("\r\033[K", stdout);
        std::fflush(stdout);
        std::fprintf(to, "%s\n", text.c_str());
        std::fflush(to);
        el_set(editor_->line, EL_REFRESH);
        return;
    }
#endif
    std::fprintf(to, "%s\n", text.c_str());
    std::fflush(to);
}

}  // namespace peer
