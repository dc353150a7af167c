#pragma once

// Readers shared by the control records' JSON decoders, which read replies
// straight into records as the text is scanned (jsonio::Decoder): each
// record reads as one `readMembers(d, field(...), ...)` line, and lists
// grow element by element, never sized by a count the text announces.
//
// Private to the control library: included only by its .cpp files.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/jsonio/decoder.h"

namespace korvand::meta::control::json_fields {

using jsonio::Decoder;
using jsonio::field;
using jsonio::Kind;
using jsonio::readMembers;

// The decoder's wording for a value of the wrong kind where a record was due.
inline Error notAnObject(Kind kind, std::string_view type) {
  return errorf("json: cannot unmarshal {} into control.{}", jsonio::typeName(kind), type);
}

// The members of the record at the cursor, which must be an object; `type`
// names the record in the error when it is not.
template <typename... Fields>
Error readRecordOf(Decoder& d, std::string_view type, Fields&&... fields) {
  if (const Kind kind = d.peek(); kind != Kind::Object) return notAnObject(kind, type);
  return readMembers(d, std::forward<Fields>(fields)...);
}

// The member `key` read as a list of records, each with `read(d, record)`
// (see jsonio::readList).
template <typename T, typename Read>
auto list(std::string_view key, std::vector<T>& out, Read read) {
  return jsonio::Field{key, [&out, read](Decoder& d) { return jsonio::readList(d, out, read); }};
}

// A reply that is one list (`key` empty) or an object with the list under
// `key`, each element read with `read(d, record)`. `out` changes only when
// the reply holds such a list and every element was read.
template <typename T, typename Read>
Error readListAnswer(std::string_view text, std::string_view key, std::vector<T>& out, Read read) {
  return jsonio::decode(text, [&](Decoder& d) -> Error {
    if (key.empty()) return jsonio::readList(d, out, read);
    if (const Kind kind = d.peek(); kind != Kind::Object) return notAnObject(kind, "answer");
    return readMembers(d, list(key, out, read));
  });
}

}  // namespace korvand::meta::control::json_fields
