// Decoding JSON text straight into records, value by value, as it is
// scanned: nothing but the records and the text itself is ever held, so a
// reply of any size or shape costs its text plus what it yields. Members
// that match no field, and values a reader does not want, are stepped over
// without being stored.
//
// A reader is handed the `Decoder` at one value and reads it whole: a
// scalar with one call, an object or array by walking its members or
// elements. `decode` runs a reader over a text and settles which failure it
// reports: text that is not one well-formed JSON value fails as
// `jsonio::parse` words it ("unexpected end of JSON input", "exceeded max
// depth", "invalid JSON: <detail>"), whatever the reader made of it;
// otherwise the reader's own first error stands.
//
// Records are read as `jsonio::read` reads them from a document: keys match
// fields exactly or else regardless of letter case (an exact key wins over
// a folded one), a null leaves the field as it was, and a value of the wrong
// kind fails with "json: cannot unmarshal <kind> into field "<key>" of type
// <type>". Invalid UTF-8 inside strings reads as U+FFFD.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/offset_time.h"
#include "pkg/timeutil/time.h"

namespace korvand::jsonio {

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// "null", "bool", "number", "string", "array", "object": a value's kind in
// the field errors.
std::string_view kindName(Kind kind);
// The same, but "boolean" for true and false: a whole value's kind where a
// record or a list was due.
std::string_view typeName(Kind kind);

// A number as the document parser keeps it: a non-negative integer that
// fits 64 bits is unsigned, a negative one signed, anything else a double.
struct Number {
  enum class Form : uint8_t { Unsigned, Signed, Float };
  Form form = Form::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  // The value in the decoder's wording: digits for integers, the shortest
  // form of a double.
  std::string text() const;
};

class Decoder {
 public:
  // `text` must outlive the decoder; a leading byte-order mark is skipped.
  explicit Decoder(std::string_view text);

  // The kind of the value at the cursor (white space skipped). A byte that
  // begins no value fails the decoder, which then reports Null.
  Kind peek();
  // Each reads the whole value at the cursor, which must be of its kind.
  void skip();  // any value, stored nowhere
  bool boolean();
  void null();
  Number number();
  std::string string();

  // At an object: consumes "{". Each `nextMember` then either reads the
  // next key and its ":" and leaves the cursor at the member's value, or
  // consumes the closing "}" and returns false. `key` stays valid until the
  // next call.
  void enterObject();
  bool nextMember(std::string_view& key);
  // At an array: consumes "[". `nextElement` leaves the cursor at the next
  // element, or consumes "]" and returns false.
  void enterArray();
  bool nextElement();

  // The decoder ran into text that is not JSON, or nesting deeper than
  // kMaxDepth; every call since did nothing.
  bool failed() const { return failed_; }

  // What `decode` returns once `read` has read the value at the start:
  // the failure of the text if it is not one well-formed value followed by
  // white space only, else `readError`.
  Error finish(Error readError);

 private:
  void fail(std::string_view problem);
  void skipSpace();
  bool consumeLiteral(std::string_view literal);
  // Scans the string at the cursor; appends its decoded text to `out`
  // unless null. False when the string is malformed (the decoder failed).
  bool scanString(std::string* out);
  bool scanHexUnit(uint32_t& unit);
  // Scans the number at the cursor and returns its text, or fails.
  std::string_view scanNumber();
  void enter();
  void leave() { --depth_; }

  std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  bool justEntered_ = false;  // the cursor is right after "{" or "["
  bool failed_ = false;
  std::string_view problem_;
  std::string key_;            // an escaped key, decoded
  std::vector<char> skipping_;  // the open containers of `skip`
};

// Runs `read` (callable as Error(Decoder&)) on the value of `text`.
template <typename Read>
Error decode(std::string_view text, Read&& read) {
  Decoder d(text);
  Error err = read(d);
  return d.finish(std::move(err));
}

// The leading part of `text` that holds its first JSON value (with the
// white space before it), for bodies read as a streaming decoder reads
// them: one value, and whatever follows it is never looked at. A value
// that does not end is returned whole, so that `parse` reports it.
std::string_view firstValue(std::string_view text);

// ---- Values ----

// "json: cannot unmarshal <kind> into field "<what>" of type <type>" for
// the value at the cursor, with a number's text after "number".
Error mismatch(Decoder& d, std::string_view what, std::string_view type);

// Each reads the value at the cursor into `out`; a null leaves it as it
// was; `what` names the value in the error text.
Error readValue(Decoder& d, std::string_view what, std::string& out);
Error readValue(Decoder& d, std::string_view what, bool& out);
Error readValue(Decoder& d, std::string_view what, int64_t& out);
Error readValue(Decoder& d, std::string_view what, int32_t& out);
Error readValue(Decoder& d, std::string_view what, uint64_t& out);
Error readValue(Decoder& d, std::string_view what, uint32_t& out);
Error readValue(Decoder& d, std::string_view what, double& out);
Error readValue(Decoder& d, std::string_view what, timeutil::Time& out);        // RFC 3339 text
Error readValue(Decoder& d, std::string_view what, timeutil::OffsetTime& out);  // keeping its offset
// A list of texts; null empties it.
Error readValue(Decoder& d, std::string_view what, std::vector<std::string>& out);
// Integers written as JSON strings of decimal digits ("7").
Error readQuotedUint64(Decoder& d, std::string_view what, uint64_t& out);
Error readQuotedInt64(Decoder& d, std::string_view what, int64_t& out);
Error readBytes(Decoder& d, std::string_view what, std::string& out);  // base64 text

// ---- Objects ----

// One member a record reads: its key, and a callable Error(Decoder&) that
// reads the member's value.
template <typename Read>
struct Field {
  std::string_view key;
  Read read;
};
template <typename Read>
Field(std::string_view, Read) -> Field<Read>;

// The member `key` read with readValue into `out`.
template <typename T>
auto field(std::string_view key, T& out) {
  return Field{key, [key, &out](Decoder& d) { return readValue(d, key, out); }};
}

namespace detail {
// The field a key names: an exact match first, then one equal regardless
// of letter case; `keys.size()` when none.
size_t matchKey(const std::string_view* keys, size_t count, std::string_view key, bool& exact);
}  // namespace detail

// Reads the members of the object at the cursor (the caller has checked
// that it is one), each by the field its key names; the others are skipped.
// Stops at the first error of a field.
template <typename... Fields>
Error readMembers(Decoder& d, Fields&&... fields) {
  constexpr size_t kCount = sizeof...(Fields);
  const std::array<std::string_view, kCount> keys{fields.key...};
  std::bitset<kCount> readExactly;
  d.enterObject();
  std::string_view key;
  while (d.nextMember(key)) {
    bool exact = false;
    const size_t at = detail::matchKey(keys.data(), kCount, key, exact);
    // A key that only folds to a field's name does not replace a value its
    // exact name gave.
    if (at == kCount || (!exact && readExactly[at])) {
      d.skip();
      continue;
    }
    if (exact) readExactly[at] = true;
    Error err;
    size_t i = 0;
    ((i++ == at ? (err = fields.read(d), true) : false) || ...);
    if (err) return err;
  }
  return {};
}

// Reads the array at the cursor element by element, each into a fresh `T`
// with `read(d, item)`: null empties `out`, any other value that is not an
// array fails with "json: cannot unmarshal <type> into a list", and `out`
// changes only once every element was read.
template <typename T, typename Read>
Error readList(Decoder& d, std::vector<T>& out, Read&& read) {
  const Kind kind = d.peek();
  if (kind == Kind::Null) {
    d.null();
    out.clear();
    return {};
  }
  if (kind != Kind::Array) return errorf("json: cannot unmarshal {} into a list", typeName(kind));
  std::vector<T> items;
  d.enterArray();
  while (d.nextElement()) {
    T item{};
    if (Error err = read(d, item)) return err;
    items.push_back(std::move(item));
  }
  if (d.failed()) return {};  // the text's own failure is what decode reports
  out = std::move(items);
  return {};
}

}  // namespace korvand::jsonio
