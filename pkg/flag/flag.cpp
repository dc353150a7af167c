/*
 * Turns argument strings into typed values held by a FlagSet, and prints the option list from the
 * same definitions. Each typed definer builds a Value, passes it to Var and returns a pointer into
 * it, so a later Parse writes to storage the caller already holds. Parse copies the arguments and
 * lets parseOne take flags off the front until it reports the end or a failure. Failures are
 * printed through failf together with the usage, except a help request, which prints the usage
 * alone. Flags have to be defined before Parse, because a name missing from the map is refused.
 */
#include "pkg/flag/flag.h"

#include <cstdlib>
#include <iostream>
#include <type_traits>

#include <fmt/format.h>

#include "pkg/strconv/strconv.h"
#include "pkg/timeutil/duration.h"

namespace korvand::flag {
namespace {

// The messages a value's `set` gives: the parser names the flag and the
// text around them.
const ErrorDef errParse{"parse error"};
const ErrorDef errRange{"value out of range"};

// A range failure keeps its own message and everything else becomes "parse error": for an int,
// "99999999999999999999" is out of range while "abc" does not parse.
Error numberError(const Error& err) { return err.is(strconv::ErrRange) ? Error(errRange) : Error(errParse); }

// Takes the text as it stands, so `set` cannot fail. The inherited `zeroText` gives "", which
// keeps an empty default out of the option list.
class StringValue final : public Value {
 public:
  explicit StringValue(std::string v) : v_(std::move(v)) {}
  std::string str() const override { return v_; }
  Error set(std::string_view text) override {
    v_ = std::string(text);
    return {};
  }
  std::string_view kind() const override { return "string"; }
  bool quotedDefault() const override { return true; }
  std::string* storage() { return &v_; }

 private:
  std::string v_;
};

// A flag of one value type; `Kind` says how its text reads and prints.
template <typename Kind>
class TypedValue final : public Value {
 public:
  using T = typename Kind::Type;
  explicit TypedValue(T v) : v_(v) {}
  std::string str() const override { return Kind::format(v_); }
  Error set(std::string_view text) override {
    Result<T> v = Kind::parse(text);
    if (!v) return v.error();
    // Reached only after a successful parse, so a refused text leaves the earlier value in place.
    v_ = *v;
    return {};
  }
  bool isBool() const override { return std::is_same_v<T, bool>; }
  std::string_view kind() const override { return Kind::name; }
  // Uses the same `format` as the default's text, so Defaults can recognise a zero default by
  // comparing strings, without knowing T.
  std::string zeroText() const override { return Kind::format(T{}); }
  T* storage() { return &v_; }

 private:
  T v_;
};

struct BoolKind {
  using Type = bool;
  // Empty, so that the option list prints no kind after a switch.
  static constexpr std::string_view name = "";
  static Result<bool> parse(std::string_view text) {
    auto v = strconv::parseBool(text);
    if (!v) return fail(errParse);
    return *v;
  }
  static std::string format(bool v) { return v ? "true" : "false"; }
};

struct IntKind {
  using Type = int64_t;
  static constexpr std::string_view name = "int";
  static Result<int64_t> parse(std::string_view text) {
    auto v = strconv::parseInt(text, 0, 64);
    if (!v) return fail(numberError(v.error()));
    return *v;
  }
  static std::string format(int64_t v) { return std::to_string(v); }
};

struct UintKind {
  using Type = uint64_t;
  static constexpr std::string_view name = "uint";
  static Result<uint64_t> parse(std::string_view text) {
    // Base 0 leaves the base to the text's prefix: "0x10" gives 16.
    auto v = strconv::parseUint(text, 0, 64);
    if (!v) return fail(numberError(v.error()));
    return *v;
  }
  static std::string format(uint64_t v) { return std::to_string(v); }
};

struct DurationKind {
  using Type = int64_t;
  static constexpr std::string_view name = "duration";
  static Result<int64_t> parse(std::string_view text) {
    auto v = timeutil::parseDuration(text);
    // Unlike the integer kinds, this one reports any failure as a parse error. A number without a
    // unit, such as "10", is refused.
    if (!v) return fail(errParse);
    return *v;
  }
  static std::string format(int64_t v) { return timeutil::formatDuration(v); }
};

template <typename V, typename T>
auto* defineTyped(FlagSet& set, std::string name, T defaultValue, std::string usage) {
  auto value = std::make_unique<V>(std::move(defaultValue));
  // Taken before the move. Moving the unique_ptr hands over ownership but leaves the object at its
  // address, so the pointer stays good while the set holds the flag.
  auto* storage = value->storage();
  set.Var(std::move(value), std::move(name), std::move(usage));
  return storage;
}

// A name in back quotes inside the help text names the flag's argument in
// the option list; the quotes are dropped from the text.
std::pair<std::string, std::string> unquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    // Without a closing quote the text stays as it is and the kind is used. In "Config `file`
    // path" the quotes are at 7 and 12, which gives the name "file" and the text "Config file
    // path".
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {std::string(flag.value->kind()), usage};
}

// The search resumes behind each match in the source, so a replacement that itself contains
// `from`, as the indented newline does, is not expanded again. `from` must not be empty, or the
// loop would never advance.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(text.substr(start, at - start)).append(to);
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

void FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string usage) {
  // Checked first because a refused emplace would destroy the new value and leave the definer's
  // caller with a dangling pointer.
  if (flags_.contains(name)) {
    std::cerr << (name_.empty() ? "" : name_ + " ") << "flag redefined: " << name << '\n';
    std::abort();
  }
  // Read before any parsing, so the option list still shows the original default after Parse has
  // changed the value.
  std::string defaultText = value->str();
  Flag flag{name, std::move(usage), std::move(value), std::move(defaultText)};
  flags_.emplace(std::move(name), std::move(flag));
}

std::string* FlagSet::String(std::string name, std::string defaultValue, std::string usage) {
  return defineTyped<StringValue>(*this, std::move(name), std::move(defaultValue), std::move(usage));
}

bool* FlagSet::Bool(std::string name, bool defaultValue, std::string usage) {
  return defineTyped<TypedValue<BoolKind>>(*this, std::move(name), defaultValue, std::move(usage));
}

int64_t* FlagSet::Int(std::string name, int64_t defaultValue, std::string usage) {
  return defineTyped<TypedValue<IntKind>>(*this, std::move(name), defaultValue, std::move(usage));
}

uint64_t* FlagSet::Uint(std::string name, uint64_t defaultValue, std::string usage) {
  return defineTyped<TypedValue<UintKind>>(*this, std::move(name), defaultValue, std::move(usage));
}

int64_t* FlagSet::Duration(std::string name, int64_t defaultNanoseconds, std::string usage) {
  return defineTyped<TypedValue<DurationKind>>(*this, std::move(name), defaultNanoseconds, std::move(usage));
}

bool FlagSet::IsSet(std::string_view name) const {
  for (const std::string& given : actual_) {
    if (given == name) return true;
  }
  return false;
}

void FlagSet::usage() {
  // A custom printer replaces the option list too; it has to call PrintDefaults itself if it wants
  // one.
  if (Usage) {
    Usage();
    return;
  }
  *out_ << (name_.empty() ? std::string("Usage:\n") : fmt::format("Usage of {}:\n", name_));
  PrintDefaults();
}

Error FlagSet::failf(std::string message) {
  *out_ << message << '\n';
  usage();
  return Error::message(std::move(message));
}

// True means a flag was applied and removed. What is left in `remaining` becomes Args() even on
// failure: an argument with bad syntax is still in it, an undefined flag is already gone.
Result<bool> FlagSet::parseOne(std::vector<std::string>& remaining) {
  if (remaining.empty()) return false;
  const std::string arg = remaining.front();
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      remaining.erase(remaining.begin());
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail(failf(fmt::format("bad flag syntax: {}", arg)));

  remaining.erase(remaining.begin());
  bool hasValue = false;
  std::string value;
  // Splits at the first "=" only, so "-config=a=b" sets "a=b". `hasValue` is what tells
  // "-config=", an empty value, from "-config", a missing one.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Looked at only when the name is not defined, so a set may have its own "h" or "help" flag.
    if (name == "help" || name == "h") {
      usage();
      return fail(ErrHelp);
    }
    return fail(failf(fmt::format("flag provided but not defined: -{}", name)));
  }
  Value& target = *it->second.value;
  if (target.isBool()) {
    if (!hasValue) value = "true";
    if (Error err = target.set(value)) {
      return fail(failf(fmt::format("invalid boolean value {} for -{}: {}", strconv::quote(value), name, err)));
    }
  } else {
    // The next argument is taken whatever it looks like: "-config -n" stores "-n" as the text.
    if (!hasValue && !remaining.empty()) {
      value = remaining.front();
      remaining.erase(remaining.begin());
      hasValue = true;
    }
    if (!hasValue) return fail(failf(fmt::format("flag needs an argument: -{}", name)));
    if (Error err = target.set(value)) {
      return fail(failf(fmt::format("invalid value {} for flag -{}: {}", strconv::quote(value), name, err)));
    }
  }
  // Comes after a successful `set`, so IsSet stays false for a flag whose value was refused.
  actual_.push_back(name);
  return true;
}

// Flags take effect one by one, so those ahead of a failure keep their new values. `actual_` is
// not cleared, so names from an earlier call still count as set.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  std::vector<std::string> remaining = args;
  for (;;) {
    auto more = parseOne(remaining);
    if (!more) {
      rest_ = std::move(remaining);
      return more.error();
    }
    if (!*more) break;
  }
  rest_ = std::move(remaining);
  return {};
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    auto [kind, usage] = unquoteUsage(flag);
    // The length now decides the layout: "  -k" has 4 characters and keeps its help on the line, "
    // -on" has 5 and "  -d int" has 8.
    if (!kind.empty()) line += " " + kind;
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceAll(usage, "\n", "\n    \t");
    if (flag.defaultText != flag.value->zeroText()) {
      line += flag.value->quotedDefault() ? fmt::format(" (default {})", strconv::quote(flag.defaultText))
                                          : fmt::format(" (default {})", flag.defaultText);
    }
    out += line;
    out += '\n';
  }
  return out;
}

void FlagSet::PrintDefaults() const { *out_ << Defaults(); }

}  // namespace korvand::flag
