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

// Every line's cells, as offsets into the text (a table of many lines would
// otherwise hold one small vector of views per line, several times its
// text): cell k begins at cellStarts[k] and ends before the separator at
// cellStarts[k + 1] - 1, and line i's cells are those from lineFirst[i] to
// lineFirst[i + 1]. The last cell of a line is the text after its last tab,
// which belongs to no column.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {
    const auto separators = static_cast<size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n'; }));
    const auto breaks = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    cellStarts_.reserve(separators + 2);
    lineFirst_.reserve(breaks + 2);
    cellStarts_.push_back(0);
    lineFirst_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\t' && text[i] != '\n') continue;
      cellStarts_.push_back(i + 1);
      if (text[i] == '\n') lineFirst_.push_back(cellStarts_.size() - 1);
    }
    cellStarts_.push_back(text.size() + 1);  // the last cell ends with the text
    lineFirst_.push_back(cellStarts_.size() - 1);
    // An unfinished last line whose last cell was closed by a tab has no
    // text after it: that cell is then the line's own text, not a column's.
    // Its start stays behind as the end of the cell before it.
    const size_t last = size() - 1;
    if (count(last) > 1 && at(last, count(last) - 1).empty()) --lineFirst_.back();
  }
  size_t size() const { return lineFirst_.size() - 1; }
  size_t count(size_t line) const { return lineFirst_[line + 1] - lineFirst_[line]; }
  std::string_view at(size_t line, size_t cell) const {
    const size_t k = lineFirst_[line] + cell;
    return text_.substr(cellStarts_[k], cellStarts_[k + 1] - 1 - cellStarts_[k]);
  }

 private:
  std::string_view text_;
  std::vector<size_t> cellStarts_;
  std::vector<size_t> lineFirst_;
};

class Formatter {
 public:
  // Writes into `out`, which goes on to `sink` whenever it has grown large,
  // when there is a sink.
  Formatter(const Lines& lines, int minWidth, int tabWidth, int padding, char padChar, std::string& out,
            std::ostream* sink)
      : lines_(lines),
        minWidth_(minWidth),
        tabWidth_(tabWidth),
        padding_(padding),
        padChar_(padChar),
        out_(out),
        sink_(sink) {}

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
        width = std::max(width, characters(lines_.at(line, column)) + padding_);
      }
      widths_.push_back(width);
      format(first, line);
      widths_.pop_back();
      first = line;
    }
    writeLines(first, end);
  }

 private:
  static constexpr size_t kSinkPiece = size_t{64} << 10;

  bool hasColumn(size_t line, size_t column) const { return column + 1 < lines_.count(line); }

  void writeLines(size_t first, size_t end) {
    for (size_t line = first; line < end; ++line) {
      for (size_t j = 0; j < lines_.count(line); ++j) {
        const std::string_view cell = lines_.at(line, j);
        out_.append(cell);
        if (j < widths_.size()) pad(characters(cell), widths_[j]);
      }
      if (line + 1 < lines_.size()) out_.push_back('\n');
      if (sink_ != nullptr && out_.size() >= kSinkPiece) {
        sink_->write(out_.data(), static_cast<std::streamsize>(out_.size()));
        out_.clear();
      }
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

  const Lines& lines_;
  const int minWidth_;
  const int tabWidth_;
  const int padding_;
  const char padChar_;
  std::string& out_;
  std::ostream* sink_;
  std::vector<int> widths_;  // of the columns of the block being laid out
};

}  // namespace

std::string align(std::string_view text, int minWidth, int tabWidth, int padding, char padChar) {
  const Lines lines(text);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  Formatter(lines, minWidth, tabWidth, padding, padChar, out, nullptr).format(0, lines.size());
  return out;
}

Writer::Writer(std::ostream& out, int minWidth, int tabWidth, int padding, char padChar)
    : out_(out), minWidth_(minWidth), tabWidth_(tabWidth), padding_(padding), padChar_(padChar) {}

void Writer::write(std::string_view text) { text_.append(text); }

Error Writer::flush() {
  // The aligned table goes out piece by piece: a large one is not held
  // twice, as text and as output.
  {
    const Lines lines(text_);
    std::string piece;
    Formatter(lines, minWidth_, tabWidth_, padding_, padChar_, piece, &out_).format(0, lines.size());
    out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  text_.clear();
  text_.shrink_to_fit();
  out_.flush();
  if (!out_) return Error::message("write table: output failed");
  return {};
}

}  // namespace korvand::tabwriter
