// An aligning writer for the control tool's tables. Text is written in lines
// of tab-terminated cells; nothing reaches the output until `flush`, which
// lines the cells up in columns and writes the whole table at once.
//
// A column block is a run of consecutive lines that all have a cell in that
// column; the text after a line's last tab is in no column and is written as
// it stands. Within a block a column is as wide as its widest cell (counted
// in characters, not bytes) plus the padding, and at least the minimum
// width. A line with fewer cells ends the blocks of the columns it lacks, so
// a line without tabs (a heading) ends them all. With a blank pad character
// each cell is followed by pad characters up to the column's width; with a
// tab, the width is rounded up to a multiple of the tab width and the cell
// is followed by as many tabs as it takes to reach it.
//
// A Writer belongs to one thread.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::tabwriter {

class Writer {
 public:
  Writer(std::ostream& out, int minWidth, int tabWidth, int padding, char padChar);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Collects text; cells end at '\t', lines at '\n'.
  void write(std::string_view text);
  Writer& operator<<(std::string_view text) {
    write(text);
    return *this;
  }

  // Writes what was collected, aligned, and starts afresh. Fails when the
  // output stream does.
  Error flush();

 private:
  std::ostream& out_;
  int minWidth_;
  int tabWidth_;
  int padding_;
  char padChar_;
  std::string text_;  // everything written since the last flush
};

// The table of `text` as `flush` would write it.
std::string align(std::string_view text, int minWidth, int tabWidth, int padding, char padChar);

}  // namespace korvand::tabwriter
