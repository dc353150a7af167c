#pragma once

// Field readers shared by the control records' JSON decoders. Each reader
// is a callable taking the object and returning the first failure, so a
// record reads as one `readAll(j, field(...), ...)` line.
//
// Private to the control library: included only by its .cpp files.

#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/jsonio/reader.h"
#include "pkg/timeutil/offset_time.h"

namespace korvand::meta::control::json_fields {

using jsonio::Json;

// The decoder's wording for a value of the wrong kind where a record was due.
inline Error notAnObject(const Json& v, std::string_view type) {
  return errorf("json: cannot unmarshal {} into control.{}", v.is_array() ? "array" : v.type_name(), type);
}

// Reads each (key, field) pair, stopping at the first failure.
template <typename... Fields>
Error readAll(const Json& object, Fields&&... fields) {
  Error err;
  ((err = err ? err : fields(object)), ...);
  return err;
}

// A time keeping the offset of its text; any other kind of value fails as
// the reader of plain times words it.
inline Error readTime(const Json& object, std::string_view key, timeutil::OffsetTime& out) {
  const Json* member = jsonio::find(object, key);
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_string()) return jsonio::asTime(*member, key).error();
  auto t = timeutil::OffsetTime::parseRFC3339(member->get_ref<const std::string&>());
  if (!t) return t.error();
  out = *t;
  return {};
}

template <typename T>
auto field(std::string_view key, T& out) {
  if constexpr (std::is_same_v<T, timeutil::OffsetTime>) {
    return [key, &out](const Json& object) { return readTime(object, key, out); };
  } else {
    return [key, &out](const Json& object) { return jsonio::read(object, key, out); };
  }
}

// A list of records, each read by `read(item, record)`. An absent member
// leaves `out` as it was and null empties it; `out` changes only when every
// item was read.
template <typename T, typename Read>
Error readList(const Json* member, std::vector<T>& out, Read read) {
  if (member == nullptr) return {};
  if (member->is_null()) {
    out.clear();
    return {};
  }
  if (!member->is_array()) return errorf("json: cannot unmarshal {} into a list", member->type_name());
  std::vector<T> items(member->size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (Error err = read((*member)[i], items[i])) return err;
  }
  out = std::move(items);
  return {};
}

// The list under `key`, read as readList does.
template <typename T, typename Read>
auto list(std::string_view key, std::vector<T>& out, Read read) {
  return [key, &out, read](const Json& object) { return readList(jsonio::find(object, key), out, read); };
}

}  // namespace korvand::meta::control::json_fields
