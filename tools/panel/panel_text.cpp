// Wrapping and cutting of the panel's texts at spaces.
#include "panel_text.h"

namespace panel {

std::vector<std::string> wrapText(const std::string& text, int width) {
    std::vector<std::string> rows;
    size_t w = width > 0 ? static_cast<size_t>(width) : 1;
    std::string rest = text;
    while (rest.size() > w) {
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

}  // namespace panel
