// Large characters for the panel's four-character display: each character
// is drawn as a 5 by 7 grid of cells, '#' for a lit cell.
#pragma once

#include <array>
#include <string>

namespace panel {

constexpr int kGlyphRows = 7;
constexpr int kGlyphColumns = 5;

using Glyph = std::array<const char*, kGlyphRows>;

// The grid of `ch` (upper and lower case alike); a hollow box for a
// character the font does not have, blank for a space.
const Glyph& glyphOf(char ch);

}  // namespace panel
