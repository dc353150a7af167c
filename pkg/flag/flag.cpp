#include "pkg/flag/flag.h"

#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "pkg/strconv/strconv.h"
#include "pkg/timeutil/duration.h"

namespace korvand::flag {
namespace {

// The messages a value's `set` gives: the parser names the flag and the
// text around them.
const ErrorDef errParse{"parse error"};
const ErrorDef errRange{"value out of range"};

Error numberError(const Error& err) { return err.is(strconv::ErrRange) ? Error(errRange) : Error(errParse); }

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

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool v) : v_(v) {}
  std::string str() const override { return v_ ? "true" : "false"; }
  Error set(std::string_view text) override {
    auto v = strconv::parseBool(text);
    if (!v) return errParse;
    v_ = *v;
    return {};
  }
  bool isBool() const override { return true; }
  std::string_view kind() const override { return ""; }
  std::string zeroText() const override { return "false"; }
  bool* storage() { return &v_; }

 private:
  bool v_;
};

class IntValue final : public Value {
 public:
  explicit IntValue(int64_t v) : v_(v) {}
  std::string str() const override { return std::to_string(v_); }
  Error set(std::string_view text) override {
    auto v = strconv::parseInt(text, 0, 64);
    if (!v) return numberError(v.error());
    v_ = *v;
    return {};
  }
  std::string_view kind() const override { return "int"; }
  std::string zeroText() const override { return "0"; }
  int64_t* storage() { return &v_; }

 private:
  int64_t v_;
};

class UintValue final : public Value {
 public:
  explicit UintValue(uint64_t v) : v_(v) {}
  std::string str() const override { return std::to_string(v_); }
  Error set(std::string_view text) override {
    auto v = strconv::parseUint(text, 0, 64);
    if (!v) return numberError(v.error());
    v_ = *v;
    return {};
  }
  std::string_view kind() const override { return "uint"; }
  std::string zeroText() const override { return "0"; }
  uint64_t* storage() { return &v_; }

 private:
  uint64_t v_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(int64_t v) : v_(v) {}
  std::string str() const override { return timeutil::formatDuration(v_); }
  Error set(std::string_view text) override {
    auto v = timeutil::parseDuration(text);
    if (!v) return errParse;
    v_ = *v;
    return {};
  }
  std::string_view kind() const override { return "duration"; }
  std::string zeroText() const override { return "0s"; }
  int64_t* storage() { return &v_; }

 private:
  int64_t v_;
};

template <typename V, typename T>
auto* defineTyped(FlagSet& set, std::string name, T defaultValue, std::string usage) {
  auto value = std::make_unique<V>(std::move(defaultValue));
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
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {std::string(flag.value->kind()), usage};
}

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

void FlagSet::define(std::string name, std::string usage, std::unique_ptr<Value> value) {
  if (flags_.contains(name)) {
    std::cerr << (name_.empty() ? "" : name_ + " ") << "flag redefined: " << name << '\n';
    std::abort();
  }
  std::string defaultText = value->str();
  Flag flag{name, std::move(usage), std::move(value), std::move(defaultText)};
  flags_.emplace(std::move(name), std::move(flag));
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string usage) {
  define(std::move(name), std::move(usage), std::move(value));
}

std::string* FlagSet::String(std::string name, std::string defaultValue, std::string usage) {
  return defineTyped<StringValue>(*this, std::move(name), std::move(defaultValue), std::move(usage));
}

bool* FlagSet::Bool(std::string name, bool defaultValue, std::string usage) {
  return defineTyped<BoolValue>(*this, std::move(name), defaultValue, std::move(usage));
}

int64_t* FlagSet::Int(std::string name, int64_t defaultValue, std::string usage) {
  return defineTyped<IntValue>(*this, std::move(name), defaultValue, std::move(usage));
}

uint64_t* FlagSet::Uint(std::string name, uint64_t defaultValue, std::string usage) {
  return defineTyped<UintValue>(*this, std::move(name), defaultValue, std::move(usage));
}

int64_t* FlagSet::Duration(std::string name, int64_t defaultNanoseconds, std::string usage) {
  return defineTyped<DurationValue>(*this, std::move(name), defaultNanoseconds, std::move(usage));
}

bool FlagSet::IsSet(std::string_view name) const {
  for (const std::string& given : actual_) {
    if (given == name) return true;
  }
  return false;
}

void FlagSet::usage() {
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
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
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
  actual_.push_back(name);
  return true;
}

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
