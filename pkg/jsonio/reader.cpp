/*
 * Turns JSON text into a tree and copies members of that tree into typed variables, with failures
 * handed back as values. Text takes a fixed path: invalid UTF-8 is repaired, nesting is measured,
 * and only then does the parser run. `parse` and `parseFailure` both follow it and share
 * `describe` for their wording. On the tree, a scalar `read` overload looks its member up with
 * `find`, passes it to a converter and assigns the output only after the conversion has succeeded.
 * No state survives between calls.
 */
#include "pkg/jsonio/reader.h"

#include <limits>
#include <optional>

#include "pkg/jsonio/base64.h"
#include "pkg/strconv/strconv.h"
#include "pkg/strconv/utf8.h"

namespace korvand::jsonio {

namespace {

// Replaces every byte that is not part of valid UTF-8 by U+FFFD.
std::string replaceInvalidUTF8(std::string_view text) {
  std::string out;
  // A replaced byte grows from one byte to three, so the 16 spare bytes absorb eight replacements
  // before the string has to grow again.
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const strconv::DecodedRune d = strconv::decodeRune(text.substr(i));
    // The width tells a bad byte from a U+FFFD that was properly encoded in the input: the latter
    // is three bytes wide and is copied as it stands.
    if (d.rune == strconv::kRuneError && d.width == 1) {
      strconv::appendRune(out, strconv::kRuneError);
    } else {
      out.append(text.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

// The parser keeps its own stack, but everything that walks a value later
// recurses; refuse deep nesting before building anything.
bool withinDepth(std::string_view text) {
  // Counts brackets without checking that they pair up; "[}" passes here and is left for the
  // parser to reject.
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Opening bracket number kMaxDepth + 1 is the first one refused; exactly kMaxDepth open
      // levels still pass.
      if (++depth > kMaxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// The three number types share one word because error texts do not tell them apart.
std::string_view kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

// nlohmann's is_number_integer() is true for unsigned values too, hence the extra test. Without it
// 18446744073709551615 would be read as int64_t and print as -1.
std::string numberText(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  return strconv::formatFloat(v.get<double>());
}

// Numbers are shown with their value, since the kind may be right and only the range wrong, as
// with 3000000000 for an int32; other kinds are shown by kind alone.
Error mismatch(const Json& v, std::string_view what, std::string_view type) {
  if (v.is_number()) {
    return errorf("json: cannot unmarshal number {} into field {} of type {}", numberText(v), strconv::quote(what),
                  type);
  }
  return errorf("json: cannot unmarshal {} into field {} of type {}", kindOf(v), strconv::quote(what), type);
}

// Reads an integer member that must fit [low, high].
Result<int64_t> asBoundedInt(const Json& v, std::string_view what, int64_t low, int64_t high, std::string_view type) {
  // The parser stores integers without a minus sign as unsigned, so this must come before the
  // is_number_integer() test, which accepts them as well. `low` is not consulted here: callers
  // pass a `low` of zero or less. `high` must not be negative, or the cast below would turn it
  // into a huge limit.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(high)) return fail(mismatch(v, what, type));
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if (i < low || i > high) return fail(mismatch(v, what, type));
    return i;
  }
  // Numbers written with a fraction or an exponent are stored as floating point and end up here,
  // so 1.0 and 1e3 are refused even though their values are whole.
  return fail(mismatch(v, what, type));
}

// `key` doubles as the name in the error text, so a failure shows the caller's spelling even when
// the document matched in another letter case.
template <typename T, typename Convert>
Error readWith(const Json& object, std::string_view key, T& out, Convert convert) {
  const Json* member = find(object, key);
  if (member == nullptr || member->is_null()) return {};
  auto value = convert(*member, key);
  if (!value) return value.error();
  out = std::move(*value);
  return {};
}

// The parser's exception in our wording.
Error describe(const Json::exception& e, std::size_t size) {
  if (const auto* syntax = dynamic_cast<const Json::parse_error*>(&e)) {
    // The parser counts reading past the end as one more byte. For {"a": the size is 5 and the
    // failure is at byte 6, so the input was cut short; for [1,] it is at byte 4 of 4, an ordinary
    // syntax error.
    if (syntax->byte > size) return Error::message("unexpected end of JSON input");
    std::string_view detail = e.what();
    // Cuts the library's "[json.exception.…] " tag, including the bracket and the space after it,
    // and keeps the readable rest.
    if (const auto close = detail.find("] "); detail.starts_with("[json.exception.") && close != detail.npos) {
      detail.remove_prefix(close + 2);
    }
    return errorf("invalid JSON: {}", detail);
  }
  return errorf("invalid JSON: {}", e.what());
}

// Keeps nothing of what it is shown but the first failure.
struct FailureOnly {
  std::optional<Error> failure;
  // Length of the text being parsed. Set it before parsing starts, because `describe` compares the
  // failure position with it.
  std::size_t size = 0;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    failure = describe(e, size);
    // Returning false ends the parse; the other handlers return true to keep it going.
    return false;
  }
};

// `text` with invalid UTF-8 repaired, in `repaired` when that was needed.
std::string_view repairedText(std::string_view text, std::string& repaired) {
  // The result views either the caller's text or `repaired`, so both must outlive it. Valid text
  // is not copied.
  if (strconv::validUTF8(text)) return text;
  repaired = replaceInvalidUTF8(text);
  return repaired;
}

}  // namespace

Result<Json> parse(std::string_view text) { return parse(text, nullptr); }

Result<Json> parse(std::string_view text, const Json::parser_callback_t& callback) {
  std::string repaired;
  text = repairedText(text, repaired);
  if (!withinDepth(text)) return fail(Error::message("exceeded max depth"));
  try {
    // Iterators and size both refer to the repaired text, which keeps the position test in
    // `describe` consistent.
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception& e) {
    return fail(describe(e, text.size()));
  }
}

Error parseFailure(std::string_view text) {
  std::string repaired;
  text = repairedText(text, repaired);
  // Repeats the depth test because `parse` makes it before any syntax check; otherwise a text both
  // too deep and malformed would get a different error here.
  if (!withinDepth(text)) return Error::message("exceeded max depth");
  FailureOnly sax;
  sax.size = text.size();
  Json::sax_parse(text.begin(), text.end(), &sax);
  return sax.failure ? *sax.failure : Error();
}

// The pointer refers into `object` and holds only while that member exists. The fallback walks
// keys in sorted order and takes the first match: with "ID" and "id" present, "Id" yields "ID", as
// capitals sort first.
const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (const auto exact = object.find(key); exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (strconv::equalFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Result<std::string> asString(const Json& v, std::string_view what) {
  if (!v.is_string()) return fail(mismatch(v, what, "string"));
  return v.get<std::string>();
}

Result<bool> asBool(const Json& v, std::string_view what) {
  if (!v.is_boolean()) return fail(mismatch(v, what, "bool"));
  return v.get<bool>();
}

Result<int64_t> asInt64(const Json& v, std::string_view what) {
  return asBoundedInt(v, what, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "int64");
}

// Accepts only values stored as unsigned, which the parser does for literals without a minus sign.
// A Json built in code from a signed int is refused even when positive.
Result<uint64_t> asUint64(const Json& v, std::string_view what) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  return fail(mismatch(v, what, "uint64"));
}

// Integers are welcome too, but beyond 2^53 they may round: 9007199254740993 becomes
// 9007199254740992.
Result<double> asDouble(const Json& v, std::string_view what) {
  if (!v.is_number()) return fail(mismatch(v, what, "float64"));
  return v.get<double>();
}

Result<uint64_t> asQuotedUint64(const Json& v, std::string_view what) {
  if (!v.is_string()) return fail(mismatch(v, what, "uint64"));
  const auto& text = v.get_ref<const std::string&>();
  // Text that is not a base 10 number within 64 bits, such as "12x", fails with a message that
  // quotes the text rather than the field name.
  auto parsed = strconv::parseUint(text, 10, 64);
  if (!parsed) {
    return fail(errorf("json: invalid use of ,string struct tag, trying to unmarshal {} into uint64",
                       strconv::quote(text)));
  }
  return *parsed;
}

// A string that is not a valid time fails with the error of parseRFC3339, which does not pass
// through `mismatch`.
Result<timeutil::Time> asTime(const Json& v, std::string_view what) {
  if (!v.is_string()) return fail(mismatch(v, what, "time"));
  return timeutil::Time::parseRFC3339(v.get_ref<const std::string&>());
}

// The result holds raw bytes, possibly including zero bytes, so use its size rather than treating
// it as C text.
Result<std::string> asBytes(const Json& v, std::string_view what) {
  if (!v.is_string()) return fail(mismatch(v, what, "[]byte"));
  return decodeBase64(v.get_ref<const std::string&>());
}

Error read(const Json& object, std::string_view key, std::string& out) { return readWith(object, key, out, asString); }
Error read(const Json& object, std::string_view key, bool& out) { return readWith(object, key, out, asBool); }
Error read(const Json& object, std::string_view key, int64_t& out) { return readWith(object, key, out, asInt64); }
Error read(const Json& object, std::string_view key, uint64_t& out) { return readWith(object, key, out, asUint64); }
Error read(const Json& object, std::string_view key, double& out) { return readWith(object, key, out, asDouble); }
Error read(const Json& object, std::string_view key, timeutil::Time& out) {
  return readWith(object, key, out, asTime);
}

Error read(const Json& object, std::string_view key, int32_t& out) {
  return readWith(object, key, out, [](const Json& v, std::string_view what) -> Result<int32_t> {
    auto value = asBoundedInt(v, what, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), "int32");
    if (!value) return fail(value.error());
    // Cannot lose anything, as the bounds above already hold the value to the int32_t range.
    return static_cast<int32_t>(*value);
  });
}

Error read(const Json& object, std::string_view key, uint32_t& out) {
  return readWith(object, key, out, [](const Json& v, std::string_view what) -> Result<uint32_t> {
    // The upper bound 4294967295 fits the int64_t parameter, so one helper serves both 32-bit
    // types.
    auto value = asBoundedInt(v, what, 0, std::numeric_limits<uint32_t>::max(), "uint32");
    if (!value) return fail(value.error());
    return static_cast<uint32_t>(*value);
  });
}

// Does not go through `readWith`, because null must empty the list here instead of leaving it
// alone.
Error read(const Json& object, std::string_view key, std::vector<std::string>& out) {
  const Json* member = find(object, key);
  if (member == nullptr) return {};
  if (member->is_null()) {
    out.clear();
    return {};
  }
  if (!member->is_array()) return mismatch(*member, key, "[]string");
  std::vector<std::string> values;
  values.reserve(member->size());
  for (const Json& item : *member) {
    // A bad item is reported under the list's key with type string, not []string. A null item is
    // refused as well.
    auto text = asString(item, key);
    if (!text) return text.error();
    values.push_back(std::move(*text));
  }
  // Items were gathered aside, so a failure halfway leaves the caller's list as it was.
  out = std::move(values);
  return {};
}

// Has its own name because the uint64_t overload of `read` already expects a bare number.
Error readQuotedUint64(const Json& object, std::string_view key, uint64_t& out) {
  return readWith(object, key, out, asQuotedUint64);
}

Error readBytes(const Json& object, std::string_view key, std::string& out) {
  return readWith(object, key, out, asBytes);
}

}  // namespace korvand::jsonio
