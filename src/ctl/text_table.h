#pragma once
// Aligned columns for a terminal or a pipe: widths measured in terminal cells (wide CJK
// characters take two), a bold header and coloured cells only when asked for.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zundra::ctl {

enum class Align { Left, Right };
// What a cell's colour says; Plain cells are never coloured.
enum class Tone { Plain, Good, Bad, Muted };

struct Column {
  std::string title;
  Align align = Align::Left;
};

struct Cell {
  Cell(std::string t, Tone tn = Tone::Plain) : text(std::move(t)), tone(tn) {}  // NOLINT
  Cell(const char* t, Tone tn = Tone::Plain) : text(t), tone(tn) {}             // NOLINT
  std::string text;
  Tone tone = Tone::Plain;
};

// Terminal cells `text` (UTF-8) takes.
size_t displayWidth(std::string_view text);

// `text` in the colour of `tone` when `colour` is on, as it is otherwise.
std::string paint(std::string_view text, Tone tone, bool colour);

class TextTable {
 public:
  explicit TextTable(std::vector<Column> columns) : columns_(std::move(columns)) {}
  // Missing cells are empty; extra cells are dropped.
  void addRow(std::vector<Cell> cells);
  size_t rows() const { return rows_.size(); }
  // Header and rows, each line ended by "\n", columns two spaces apart, no trailing spaces.
  std::string render(bool colour) const;

 private:
  std::vector<Column> columns_;
  std::vector<std::vector<Cell>> rows_;
};

}  // namespace zundra::ctl
