#include "cmd/korvand-ctl/cli/cli.h"

#include <istream>
#include <ostream>

namespace korvand::cmd::korvand_ctl::cli {

void setUsage(flag::FlagSet& flags, std::string lines, std::ostream& linesOut, std::ostream& listOut) {
  flags.SetOutput(listOut);
  flags.Usage = [&flags, lines = std::move(lines), &linesOut] {
    linesOut << lines << std::flush;
    flags.PrintDefaults();
  };
}

Error parseOptions(flag::FlagSet& flags, const std::vector<std::string>& args, std::string lines,
                   std::ostream& linesOut, std::ostream& listOut) {
  setUsage(flags, std::move(lines), linesOut, listOut);
  if (flags.Parse(args)) return ErrBadOption;
  return {};
}

std::string readLine(std::istream& in) {
  std::string line;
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
  answer = answer.substr(first, answer.find_last_not_of(kBlank) - first + 1);
  return answer == "y" || answer == "Y";
}

std::string wordList(std::span<const std::string> words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += words[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace korvand::cmd::korvand_ctl::cli
