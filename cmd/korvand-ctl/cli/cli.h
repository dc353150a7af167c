// What every command of korvand-ctl shares: parsing its options with its
// usage text, the words after its options, reading an operator's answer to
// a prompt, the bracketed list form and the lookup of a command by its name.
// Plain functions; a command calls them on its own thread.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/flag/flag.h"

namespace korvand::cmd::korvand_ctl::cli {

// A rejected option (malformed, undefined, or a help request): the parser
// has printed its message and the usage, and the process ends with status 2
// without printing anything more.
inline const ErrorDef ErrBadOption{"malformed option"};

// A failure the command has already reported in full (a usage text, a
// block of advice): the process ends with status 1 without printing more.
inline const ErrorDef ErrShown{"failure shown"};

// A usage text: `lines`, then the option list (unless the lines name the
// options themselves), then `after`.
struct Usage {
  template <typename Text>
    requires std::convertible_to<const Text&, std::string_view>
  Usage(const Text& text) : lines(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  Usage(std::string_view text, std::string_view trailer) : lines(text), after(trailer) {}
  // The text alone: it describes the options itself.
  static Usage textOnly(std::string_view text) {
    Usage u(text);
    u.list = false;
    return u;
  }

  std::string lines;
  std::string after;
  bool list = true;
};

// The usage text most commands share: "Usage: korvand-ctl <line>", the
// summary indented by four blanks and an empty line, then each argument's
// line, indented, under "Arguments:". With `optionsHeading`, an "Options:"
// heading stands before the option list and the arguments follow it.
Usage synopsis(std::string_view line, std::string_view summary, std::initializer_list<std::string_view> arguments = {},
               bool optionsHeading = false);

// Makes the usage of `flags` print the text of `usage` on `textOut` and the
// option list on `listOut`, which also receives the parser's messages.
void setUsage(flag::FlagSet& flags, Usage usage, std::ostream& textOut, std::ostream& listOut);

// Parses a command's options with setUsage's usage. Any failure of the
// parser, "-h" and "-help" included, is ErrBadOption.
Error parseOptions(flag::FlagSet& flags, const std::vector<std::string>& args, Usage usage, std::ostream& textOut,
                   std::ostream& listOut);

// Prints `text` on `out` for a command that has no option parser of its
// own: the failure is already shown.
Error showUsage(std::string_view text, std::ostream& out);

// The word at `index`, or "" past the last one.
inline std::string word(const std::vector<std::string>& words, size_t index) {
  return index < words.size() ? words[index] : "";
}

// "[a b c]": the values between brackets, one blank apart; "[]" for none.
template <typename Range>
std::string wordList(const Range& values) {
  return fmt::format("[{}]", fmt::join(values, " "));
}

// The row of `table` whose `name` is `name` exactly, or null.
template <typename Row>
const Row* findRow(std::span<const Row> table, std::string_view name) {
  auto row = std::find_if(table.begin(), table.end(), [&](const Row& r) { return r.name == name; });
  return row == table.end() ? nullptr : &*row;
}

// The words of copy-shard and kill-copy-shard, checked; the failure is the
// command's own.
struct Transfer {
  std::string src;
  std::string dest;
  uint64_t shardID = 0;
};
Result<Transfer> readTransfer(const std::vector<std::string>& words);

// One line of an operator's answer, with its newline when it has one; the
// end of input ends the line, so a closed input reads as "".
std::string readLine(std::istream& in);

// Only "y" confirms, once lower-cased and trimmed of white space.
bool confirms(std::string_view answer);

}  // namespace korvand::cmd::korvand_ctl::cli
