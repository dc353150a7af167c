/*
 * Turns JSON parameters into the values that stand in for "$name" tokens, in two stages.
 * ParseParams runs the text through ParamsBuilder, which assembles ParamValues from the reader's
 * events and leaves numbers as text. BindParams then has BindValue convert each number and choose
 * the Value kind; objects go on to bindObjectValue, which reads the kind from their single key.
 * Bad JSON fails the whole of ParseParams, but a value that can't be bound becomes an ErrorValue
 * in the map and leaves its neighbours usable.
 */
#include "korvanql/params.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "korvanql/scanner.h"
#include "pkg/strconv/strconv.h"

namespace korvand::korvanql {

std::string NumberValue::Text() const { return strconv::formatFloatPlain(v_); }

Result<std::variant<int64_t, double>> jsonNumberToValue(std::string_view text) {
  // The "." alone decides: "4.0" is a float, "10" an integer, and "1e5" goes to parseInt and
  // fails. A whole number beyond int64 fails as well and isn't rounded to a float.
  if (text.find('.') == std::string_view::npos) {
    auto n = strconv::parseInt(text, 10, 64);
    if (!n) return fail(n.error());
    return *n;
  }
  auto f = strconv::parseFloat(text);
  if (!f) return fail(f.error());
  return *f;
}

namespace {

std::shared_ptr<const Value> errorValue(std::string message) {
  return std::make_shared<const ErrorValue>(std::move(message));
}

// The JSON value with a number text replaced by its integer or float.
struct Converted {
  ParamValue value;
  // When set, `value` is only a default null, so callers must look here first.
  std::shared_ptr<const Value> failure;
};

Converted convertNumber(const ParamValue& v) {
  const auto* number = std::get_if<JsonNumber>(&v.v);
  if (number == nullptr) return {v, nullptr};
  auto converted = jsonNumberToValue(number->text);
  if (!converted) return {{}, errorValue(converted.error().str())};
  if (const auto* i = std::get_if<int64_t>(&*converted)) return {ParamValue{*i}, nullptr};
  return {ParamValue{std::get<double>(*converted)}, nullptr};
}

// What %T names for a value of no bindable kind.
std::string_view typeName(const ParamValue& v) {
  if (std::holds_alternative<ParamValue::Array>(v.v)) return "array";
  return "null";
}

}  // namespace

std::shared_ptr<const Value> BindValue(const ParamValue& input) {
  // None of the branches below knows JsonNumber, so conversion comes first: {"x": 10} holds the
  // text "10" until it becomes int64 10 here and then an IntegerValue.
  const Converted c = convertNumber(input);
  if (c.failure) return c.failure;
  const auto& v = c.value.v;
  if (const auto* f = std::get_if<double>(&v)) return std::make_shared<const NumberValue>(*f);
  if (const auto* i = std::get_if<int64_t>(&v)) return std::make_shared<const IntegerValue>(*i);
  if (const auto* s = std::get_if<std::string>(&v)) return std::make_shared<const StringValue>(*s);
  if (const auto* b = std::get_if<bool>(&v)) return std::make_shared<const BooleanValue>(*b);
  if (const auto* m = std::get_if<ParamValue::Object>(&v)) return bindObjectValue(*m);
  return errorValue(fmt::format("unable to bind parameter with type {}", typeName(c.value)));
}

std::shared_ptr<const Value> bindObjectValue(const ParamValue::Object& m) {
  // Also keeps `front()` from running on an empty object.
  if (m.size() != 1) return errorValue("bound object parameter value must have exactly one entry");
  const std::string& key = m.front().first;
  const Converted c = convertNumber(m.front().second);
  if (c.failure) return c.failure;
  const auto& v = c.value.v;
  // At most one of these is set; a bool, null, array or inner object leaves all three null and
  // ends in an error.
  const auto* text = std::get_if<std::string>(&v);
  const auto* integer = std::get_if<int64_t>(&v);
  const auto* number = std::get_if<double>(&v);

  if (key == "ident" || key == "identifier") {
    if (text == nullptr) return errorValue("identifier must be a string value");
    return std::make_shared<const Identifier>(*text);
  }
  if (key == "regex") {
    if (text == nullptr) return errorValue("regex literal must be a string value");
    // The pattern isn't compiled here; a bad one such as "(" binds and fails when the parser reads
    // it.
    return std::make_shared<const RegexValue>(*text);
  }
  if (key == "float" || key == "number") {
    if (number != nullptr) return std::make_shared<const NumberValue>(*number);
    // Integers widen, so {"number": 3} is 3.0, but not the reverse: {"int": 3.0} is a double and
    // is refused below.
    if (integer != nullptr) return std::make_shared<const NumberValue>(static_cast<double>(*integer));
    return errorValue("number literal must be a float value");
  }
  if (key == "int" || key == "integer") {
    if (integer == nullptr) return errorValue("integer literal must be an integer value");
    return std::make_shared<const IntegerValue>(*integer);
  }
  if (key == "string") {
    if (text == nullptr) return errorValue("string literal must be a string value");
    return std::make_shared<const StringValue>(*text);
  }
  if (key == "duration") {
    // DurationValue holds text, so an integer is written out as a duration first. A string is
    // taken unread, and "xyz" fails only in the parser.
    if (integer != nullptr) return std::make_shared<const DurationValue>(FormatDuration(*integer));
    if (text != nullptr) return std::make_shared<const DurationValue>(*text);
    return errorValue("duration literal must be a string or integer value");
  }
  return errorValue(fmt::format("unknown bind object type: {}", key));
}

BoundParams BindParams(const ParamMap& params) {
  BoundParams out;
  for (const auto& [name, value] : params) out.emplace(name, BindValue(value));
  return out;
}

// ---- JSON -------------------------------------------------------------------

namespace {

// Builds ParamValues from nlohmann's SAX events so that each number keeps
// the text it was written with (the DOM keeps only the converted value).
class ParamsBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return put(ParamValue{JsonNull{}}); }
  bool boolean(bool b) { return put(ParamValue{b}); }
  bool number_integer(json::number_integer_t n) { return put(ParamValue{JsonNumber{std::to_string(n)}}); }
  bool number_unsigned(json::number_unsigned_t n) { return put(ParamValue{JsonNumber{std::to_string(n)}}); }
  // The double is dropped in favour of the source text, without which 4.0 and 4 could not be told
  // apart. Integers too large for 64 bits arrive here too.
  bool number_float(json::number_float_t, const std::string& text) { return put(ParamValue{JsonNumber{text}}); }
  bool string(std::string& s) { return put(ParamValue{std::move(s)}); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (tooDeep()) return false;
    stack_.push_back(Frame{ParamValue{ParamValue::Object{}}, {}});
    return true;
  }
  bool key(std::string& k) {
    // Waits in the object's own frame until `put` gets the value, so keys of an inner object can't
    // overwrite it.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (tooDeep()) return false;
    stack_.push_back(Frame{ParamValue{ParamValue::Array{}}, {}});
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }
  std::optional<ParamValue>& root() { return root_; }

 private:
  struct Frame {
    ParamValue value;
    std::string key;
  };

  // Parameters are flat or one object deep; a bound on nesting keeps
  // hostile input from exhausting memory or the stack.
  static constexpr std::size_t kMaxDepth = 32;
  bool tooDeep() {
    // 32 containers may be open at once; the 33rd is refused.
    if (stack_.size() < kMaxDepth) return false;
    error_ = "nested too deeply";
    return true;
  }

  bool put(ParamValue v) {
    // With nothing open, this is the outermost value, and the result is complete.
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (auto* object = std::get_if<ParamValue::Object>(&top.value.v)) {
      // A repeated key replaces the earlier value in place: {"a":1,"a":2} keeps one entry, 2.
      for (auto& entry : *object) {
        if (entry.first == top.key) {
          entry.second = std::move(v);
          return true;
        }
      }
      object->emplace_back(std::move(top.key), std::move(v));
    } else {
      std::get<ParamValue::Array>(top.value.v).push_back(std::move(v));
    }
    return true;
  }

  bool close() {
    // The frame has to go before `put` runs, or the container would be stored into itself rather
    // than its parent.
    ParamValue done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  std::vector<Frame> stack_;
  std::optional<ParamValue> root_;
  std::string error_;
};

}  // namespace

Result<ParamMap> ParseParams(std::string_view json) {
  ParamsBuilder builder;
  bool ok = false;
  try {
    // Syntax errors come back as false with the message kept by parse_error; the catch is for
    // exceptions thrown on the way.
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &builder);
  } catch (const std::exception& e) {
    return fail(errorf("invalid bound parameters: {}", e.what()));
  }
  if (!ok || !builder.root()) {
    return fail(errorf("invalid bound parameters: {}", builder.error().empty() ? "not JSON" : builder.error()));
  }
  auto* object = std::get_if<ParamValue::Object>(&builder.root()->v);
  // Valid JSON of another kind, such as [1], ends here.
  if (object == nullptr) return fail(Error::message("invalid bound parameters: not a JSON object"));
  ParamMap out;
  for (auto& [name, value] : *object) out.insert_or_assign(name, std::move(value));
  return out;
}

}  // namespace korvand::korvanql
