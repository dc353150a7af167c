/*
 * Turns a command's usage text and words into checked values, and reads an operator's answer. The
 * usage is installed on the flag set before the parser runs, since the parser itself prints it for
 * a rejected option or a help request. At a prompt, readLine takes the raw line and confirms
 * judges it.
 */
#include "cmd/korvand-ctl/cli/cli.h"

#include <istream>
#include <ostream>

#include "pkg/strconv/strconv.h"

namespace korvand::cmd::korvand_ctl::cli {

Usage synopsis(std::string_view line, std::string_view summary, std::initializer_list<std::string_view> arguments,
               bool optionsHeading) {
  std::string text = fmt::format("Usage: korvand-ctl {}\n    {}\n\n", line, summary);
  std::string listed = arguments.size() == 0 ? "" : "Arguments:\n";
  for (std::string_view argument : arguments) listed += fmt::format("    {}\n", argument);
  if (!optionsHeading) return Usage(text + listed);
  return Usage(text + "Options:\n", listed.empty() ? "" : "\n" + listed);
}

void setUsage(flag::FlagSet& flags, Usage usage, std::ostream& textOut, std::ostream& listOut) {
  flags.SetOutput(listOut);
  // This closure is stored inside `flags` and refers back to it and to `textOut`, so neither may
  // move or die before parsing ends.
  flags.Usage = [&flags, usage = std::move(usage), &textOut] {
    textOut << usage.lines << std::flush;
    if (!usage.list) return;
    flags.PrintDefaults();
    if (!usage.after.empty()) textOut << usage.after << std::flush;
  };
}

Error parseOptions(flag::FlagSet& flags, const std::vector<std::string>& args, Usage usage, std::ostream& textOut,
                   std::ostream& listOut) {
  setUsage(flags, std::move(usage), textOut, listOut);
  if (flags.Parse(args)) return ErrBadOption;
  return {};
}

Error showUsage(std::string_view text, std::ostream& out) {
  out << text << std::flush;
  return ErrShown;
}

Result<Transfer> readTransfer(const std::vector<std::string>& words) {
  Transfer t{word(words, 0), word(words, 1)};
  const std::string id = word(words, 2);
  if (t.src.empty()) return fail(Error::message("src is required"));
  if (t.dest.empty()) return fail(Error::message("dest is required"));
  // A missing third word arrives as "" and fails here like any malformed number; words past the
  // third are ignored.
  auto shardID = strconv::parseUint(id, 10, 64);
  if (!shardID) return fail(errorf("invalid shard ID {}", strconv::quote(id)));
  t.shardID = *shardID;
  return t;
}

std::string readLine(std::istream& in) {
  std::string line;
  // `c` is an int so that a 0xFF byte stays distinct from the end of input.
  for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return line;
}

bool confirms(std::string_view answer) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const size_t first = answer.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return false;
  // For " Y \n" both ends are index 1, so the length is 1 and "Y" remains.
  answer = answer.substr(first, answer.find_last_not_of(kBlank) - first + 1);
  return answer == "y" || answer == "Y";
}

}  // namespace korvand::cmd::korvand_ctl::cli
