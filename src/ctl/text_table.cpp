/*
 * Lays out text in columns by the cells it fills on screen, not by its bytes. TextTable gathers
 * rows, and render first finds the widest cell of each column, header included, then writes the
 * lines. Colour is added to a cell only after its padding is worked out, because displayWidth
 * would count the visible characters of an escape sequence.
 */
#include "ctl/text_table.h"

#include <fmt/color.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace zundra::ctl {
namespace {

// East Asian wide and full-width ranges that show up in node regions and health texts.
bool isWide(uint32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

}  // namespace

size_t displayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    size_t length = 1;
    uint32_t c = lead;
    // The lead byte tells the sequence length, and its low bits start the code point. E4 B8 AD
    // becomes 0x4E2D, which is wide and counts as 2.
    if (lead >= 0xF0) {
      length = 4, c = lead & 0x07;
    } else if (lead >= 0xE0) {
      length = 3, c = lead & 0x0F;
    } else if (lead >= 0xC0) {
      length = 2, c = lead & 0x1F;
    }
    // A sequence cut short by the end of the text is taken as one byte, so the next loop cannot
    // read past the end.
    if (i + length > text.size()) length = 1;
    for (size_t k = 1; k < length; ++k) c = c << 6 | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    i += length;
    // Control characters take no cell.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) continue;
    if (c >= 0x300 && c <= 0x36F) continue;  // combining marks
    width += isWide(c) ? 2 : 1;
  }
  return width;
}

std::string paint(std::string_view text, Tone tone, bool colour) {
  if (!colour || tone == Tone::Plain) return std::string(text);
  const fmt::text_style style = tone == Tone::Good  ? fmt::fg(fmt::terminal_color::green)
                                : tone == Tone::Bad ? fmt::fg(fmt::terminal_color::red)
                                                    : fmt::fg(fmt::terminal_color::bright_black);
  return fmt::format(style, "{}", text);
}

void TextTable::addRow(std::vector<Cell> cells) {
  // render reads a cell for every column of every row, so each row must have exactly that many.
  cells.resize(columns_.size(), Cell(""));
  rows_.push_back(std::move(cells));
}

std::string TextTable::render(bool colour) const {
  std::vector<size_t> widths(columns_.size());
  for (size_t c = 0; c < columns_.size(); ++c) {
    widths[c] = displayWidth(columns_[c].title);
    for (const auto& row : rows_) widths[c] = std::max(widths[c], displayWidth(row[c].text));
  }
  std::string out;
  auto line = [&](auto cellText, auto cellTone) {
    std::string text;
    size_t pendingSpaces = 0;
    for (size_t c = 0; c < columns_.size(); ++c) {
      const std::string& value = cellText(c);
      // Cannot go below zero, since widths holds the largest width in the column.
      const size_t gap = widths[c] - displayWidth(value);
      const bool last = c + 1 == columns_.size();
      // Spaces are held back until a non-empty cell follows, so none trail. After "ab" in a left
      // column 4 wide, "7" in a right column 3 wide gets 2 + 2 + 2 = 6 spaces before it.
      if (c > 0) pendingSpaces += 2;
      if (columns_[c].align == Align::Right) pendingSpaces += gap;
      if (!value.empty()) {
        text.append(pendingSpaces, ' ');
        pendingSpaces = 0;
        text += cellTone(c, value);
      }
      if (columns_[c].align == Align::Left && !last) pendingSpaces += gap;
    }
    out += text;
    out += '\n';
  };
  line([&](size_t c) -> const std::string& { return columns_[c].title; },
       [&](size_t, const std::string& v) { return colour ? fmt::format(fmt::emphasis::bold, "{}", v) : v; });
  for (const auto& row : rows_) {
    line([&](size_t c) -> const std::string& { return row[c].text; },
         [&](size_t c, const std::string& v) { return paint(v, row[c].tone, colour); });
  }
  return out;
}

}  // namespace zundra::ctl
