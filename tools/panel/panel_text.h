// The panel's texts fitted to a width: wrapped into rows at spaces, or cut
// at the end of a word, for the console pane, the help and the title.
#pragma once

#include <string>
#include <vector>

namespace panel {

// Cuts `text` into rows of at most `width` characters, at spaces where it
// can; at least one row.
std::vector<std::string> wrapText(const std::string& text, int width);

// `text` cut to at most `width` columns at the end of a word, without the
// punctuation left before the cut; the first word cut when none fits whole.
std::string cutAtWord(const std::string& text, int width);

}  // namespace panel
