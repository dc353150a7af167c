// Bound parameters: the values that stand in for "$name" tokens. Each JSON
// value handed to the parser becomes an immutable bound Value that knows the
// token it turns into and that token's literal text. A value that cannot be
// bound becomes an ErrorValue, reported only if the text uses it. Values
// are immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvanql/token.h"
#include "pkg/errors/errors.h"

namespace korvand::korvanql {

// One bound parameter. `Text` is the token's literal (the value's text in
// the parameter's place).
class Value {
 public:
  virtual ~Value() = default;
  virtual Token TokenType() const = 0;
  virtual std::string Text() const = 0;
};

// The kinds that hold a text and give it back unchanged.
template <Token kToken>
class TextValue : public Value {
 public:
  explicit TextValue(std::string text) : text_(std::move(text)) {}
  Token TokenType() const override { return kToken; }
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class Identifier final : public TextValue<Token::IDENT> {
  using TextValue::TextValue;
};
class StringValue final : public TextValue<Token::STRING> {
  using TextValue::TextValue;
};
// The pattern, without slashes.
class RegexValue final : public TextValue<Token::REGEX> {
  using TextValue::TextValue;
};
// Duration text, read only when the parser meets it.
class DurationValue final : public TextValue<Token::DURATIONVAL> {
  using TextValue::TextValue;
};
// A value that could not be bound; its text is the error message.
class ErrorValue final : public TextValue<Token::BOUNDPARAM> {
  using TextValue::TextValue;
};

class NumberValue final : public Value {
 public:
  explicit NumberValue(double v) : v_(v) {}
  Token TokenType() const override { return Token::NUMBER; }
  // The shortest decimal without exponent that reads back to the number.
  std::string Text() const override;
  double value() const { return v_; }

 private:
  double v_;
};

class IntegerValue final : public Value {
 public:
  explicit IntegerValue(int64_t v) : v_(v) {}
  Token TokenType() const override { return Token::INTEGER; }
  std::string Text() const override { return std::to_string(v_); }
  int64_t value() const { return v_; }

 private:
  int64_t v_;
};

class BooleanValue final : public Value {
 public:
  explicit BooleanValue(bool v) : v_(v) {}
  Token TokenType() const override { return v_ ? Token::TRUE : Token::FALSE; }
  std::string Text() const override { return {}; }
  bool value() const { return v_; }

 private:
  bool v_;
};

// A number as written in JSON, kept as text so that 4.0, 1e5 and integers
// beyond int64 are told apart when bound.
struct JsonNumber {
  std::string text;
};
struct JsonNull {};

// One decoded JSON value as the parser receives it.
struct ParamValue {
  using Object = std::vector<std::pair<std::string, ParamValue>>;
  using Array = std::vector<ParamValue>;
  std::variant<JsonNull, JsonNumber, double, int64_t, std::string, bool, Object, Array> v;
};

using ParamMap = std::map<std::string, ParamValue>;
using BoundParams = std::map<std::string, std::shared_ptr<const Value>>;

// Never fails; problems become an ErrorValue.
std::shared_ptr<const Value> BindValue(const ParamValue& v);
std::shared_ptr<const Value> bindObjectValue(const ParamValue::Object& m);

// A number text without "." as a signed 64-bit integer, with "." as a float.
Result<std::variant<int64_t, double>> jsonNumberToValue(std::string_view text);

// Reads a JSON object of parameters, keeping every number's source text.
// A key given twice keeps its last value. Fails when the text is no JSON
// object.
Result<ParamMap> ParseParams(std::string_view json);

// BindValue of every entry.
BoundParams BindParams(const ParamMap& params);

}  // namespace korvand::korvanql
