// What every command of korvand-ctl shares: parsing its options with its
// usage text, reading an operator's answer to a prompt, and the bracketed
// list form of words. Plain functions; a command calls them on its own
// thread.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// Makes the usage of `flags` print `lines` on `linesOut`, then the option
// list on `listOut`, which also receives the parser's messages.
void setUsage(flag::FlagSet& flags, std::string lines, std::ostream& linesOut, std::ostream& listOut);

// Parses a command's options with setUsage's usage. Any failure of the
// parser, "-h" and "-help" included, is ErrBadOption.
Error parseOptions(flag::FlagSet& flags, const std::vector<std::string>& args, std::string lines,
                   std::ostream& linesOut, std::ostream& listOut);

// Runs `f` when the scope ends, whichever way: commands close their control
// client with it.
template <typename F>
class Deferred {
 public:
  explicit Deferred(F f) : f_(std::move(f)) {}
  ~Deferred() { f_(); }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  F f_;
};

// One line of an operator's answer, with its newline when it has one; the
// end of input ends the line, so a closed input reads as "".
std::string readLine(std::istream& in);

// Only "y" confirms, once lower-cased and trimmed of white space.
bool confirms(std::string_view answer);

// "[a b c]": the words between brackets, one blank apart; "[]" for none.
std::string wordList(std::span<const std::string> words);

}  // namespace korvand::cmd::korvand_ctl::cli
