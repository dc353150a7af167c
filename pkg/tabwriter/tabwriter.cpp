#include "pkg/tabwriter/tabwriter.h"

#include <algorithm>
#include <ostream>
#include <vector>

#include "pkg/strconv/utf8.h"

namespace korvand::tabwriter {
namespace {

// Characters, not bytes, decide the width: a byte that starts no valid
// sequence counts as one character.
int characters(std::string_view text) {
  int n = 0;
  while (!text.empty()) {
    text.remove_prefix(strconv::decodeRune(text).width);
    ++n;
  }
  return n;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Every line's cells; the last cell of a line is the text after its last
// tab, which belongs to no column.
using Line = std::vector<std::string_view>;

class Formatter {
 public:
  Formatter(const std::vector<Line>& lines, int minWidth, int tabWidth, int padding, char padChar, std::string& out)
      : lines_(lines), minWidth_(minWidth), tabWidth_(tabWidth), padding_(padding), padChar_(padChar), out_(out) {}

  // Lays out the lines [first, end) whose columns left of widths_.size() are
  // already measured: each block of lines that has the next column is
  // measured and laid out in turn, the lines between blocks as they are.
  void format(size_t first, size_t end) {
    const size_t column = widths_.size();
    for (size_t line = first; line < end; ++line) {
      if (!hasColumn(line, column)) continue;
      writeLines(first, line);
      first = line;
      int width = minWidth_;
      for (; line < end && hasColumn(line, column); ++line) {
        width = std::max(width, characters(lines_[line][column]) + padding_);
      }
      widths_.push_back(width);
      format(first, line);
      widths_.pop_back();
      first = line;
    }
    writeLines(first, end);
  }

 private:
  bool hasColumn(size_t line, size_t column) const { return column + 1 < lines_[line].size(); }

  void writeLines(size_t first, size_t end) {
    for (size_t line = first; line < end; ++line) {
      const Line& cells = lines_[line];
      for (size_t j = 0; j < cells.size(); ++j) {
        out_.append(cells[j]);
        if (j < widths_.size()) pad(characters(cells[j]), widths_[j]);
      }
      if (line + 1 < lines_.size()) out_.push_back('\n');
    }
  }

  void pad(int textWidth, int cellWidth) {
    if (padChar_ != '\t') {
      out_.append(static_cast<size_t>(cellWidth - textWidth), padChar_);
      return;
    }
    if (tabWidth_ <= 0) return;  // tabs of no width cannot pad
    cellWidth = (cellWidth + tabWidth_ - 1) / tabWidth_ * tabWidth_;
    const int gap = cellWidth - textWidth;
    out_.append(static_cast<size_t>((gap + tabWidth_ - 1) / tabWidth_), '\t');
  }

  const std::vector<Line>& lines_;
  const int minWidth_;
  const int tabWidth_;
  const int padding_;
  const char padChar_;
  std::string& out_;
  std::vector<int> widths_;  // of the columns of the block being laid out
};

}  // namespace

std::string align(std::string_view text, int minWidth, int tabWidth, int padding, char padChar) {
  std::vector<Line> lines;
  for (std::string_view line : split(text, '\n')) lines.push_back(split(line, '\t'));
  // An unfinished last line whose last cell was closed by a tab has no
  // text after it: that cell is then the line's own text, not a column's.
  Line& last = lines.back();
  if (last.size() > 1 && last.back().empty()) last.pop_back();
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  Formatter(lines, minWidth, tabWidth, padding, padChar, out).format(0, lines.size());
  return out;
}

Writer::Writer(std::ostream& out, int minWidth, int tabWidth, int padding, char padChar)
    : out_(out), minWidth_(minWidth), tabWidth_(tabWidth), padding_(padding), padChar_(padChar) {}

void Writer::write(std::string_view text) { text_.append(text); }

Error Writer::flush() {
  const std::string table = align(text_, minWidth_, tabWidth_, padding_, padChar_);
  text_.clear();
  out_.write(table.data(), static_cast<std::streamsize>(table.size()));
  out_.flush();
  if (!out_) return Error::message("write table: output failed");
  return {};
}

}  // namespace korvand::tabwriter
