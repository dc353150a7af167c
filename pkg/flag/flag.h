// Command-line flags. A FlagSet holds named flags with their defaults and
// help texts and parses an argument list: a flag is written with one or two
// dashes, its value follows after "=" or as the next argument, a boolean
// flag takes a value only after "=", and parsing stops at the first argument
// that is not a flag, at a lone "-", or after "--" (which is consumed).
// Parse failures are printed on the set's output, followed by its usage, and
// returned; "-h" and "-help" print the usage alone and return ErrHelp.
// A FlagSet belongs to one thread; the values it returns live as long as it.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace korvand::flag {

inline const ErrorDef ErrHelp{"flag: help requested"};

// The storage of one flag. `set` failures are reported inside the parser's
// "invalid value" message.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string str() const = 0;
  virtual Error set(std::string_view text) = 0;
  // A boolean flag needs no separate value.
  virtual bool isBool() const { return false; }
  // The kind named in the option list ("string", "int", ...), empty for none.
  virtual std::string_view kind() const { return "value"; }
  // The text of the type's zero value; a default equal to it is not listed.
  virtual std::string zeroText() const { return ""; }
  // The default is listed as %q rather than %v.
  virtual bool quotedDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<Value> value;
  std::string defaultText;  // the value's text when it was defined
};

class FlagSet {
 public:
  // `name` appears in the default usage line ("Usage of <name>:").
  explicit FlagSet(std::string name = "");
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns the flag's storage, owned by the set. Defining a name twice
  // is a programming error and aborts.
  std::string* String(std::string name, std::string defaultValue, std::string usage);
  bool* Bool(std::string name, bool defaultValue, std::string usage);
  int64_t* Int(std::string name, int64_t defaultValue, std::string usage);
  uint64_t* Uint(std::string name, uint64_t defaultValue, std::string usage);
  // Nanoseconds, read and listed as duration text ("1m30s").
  int64_t* Duration(std::string name, int64_t defaultNanoseconds, std::string usage);
  void Var(std::unique_ptr<Value> value, std::string name, std::string usage);

  // Parses `args` (without the program or command name).
  Error Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  bool Parsed() const { return parsed_; }
  // True when the flag was given on the command line.
  bool IsSet(std::string_view name) const;

  // Messages and the default usage go here (standard error until set).
  void SetOutput(std::ostream& out) { out_ = &out; }
  std::ostream& Output() const { return *out_; }
  // Replaces the usage printer; the default prints "Usage of <name>:" (or
  // "Usage:") and the option list.
  std::function<void()> Usage;

  // The option list, in the order of the names: two spaces, a dash and the
  // name, a blank and the value kind for flags that have one; the help text
  // follows a tab on the same line for a one-letter flag without a kind,
  // else on the next line after four spaces and a tab; a default other than
  // the zero value follows as " (default %q)" for text, " (default %v)" else.
  void PrintDefaults() const;
  std::string Defaults() const;

 private:
  Error failf(std::string message);
  void usage();
  // Parses the first of `remaining`; false when the flags have ended.
  Result<bool> parseOne(std::vector<std::string>& remaining);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;  // by name, the order of the list
  std::vector<std::string> actual_;                 // names given on the command line
  std::vector<std::string> rest_;
  std::ostream* out_;
  bool parsed_ = false;
};

}  // namespace korvand::flag
