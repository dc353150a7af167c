#pragma once

// Field readers shared by the control records' JSON decoders. Each reader
// is a callable taking the object and returning the first failure, so a
// record reads as one `readAll(j, field(...), ...)` line.
//
// Private to the control library: included only by its .cpp files.

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/jsonio/reader.h"
#include "pkg/strconv/strconv.h"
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

// A list of a reply read record by record while the body is parsed: each
// element, once complete, goes to `add` and is left out of the document, so
// that a large reply never stands whole as a document beside its records
// (such a document takes many times the body's size). `restart` runs when
// the list begins; a later list under the same key replaces an earlier one,
// as it would in the document.
struct StreamedList {
  std::string_view key;  // a member of the top-level object; empty: the top-level array
  std::function<Error(const Json&)> add;
  std::function<void()> restart;
};

// The list under `key` read into `out` with `read(item, record)`; `seen`
// is set once the reply holds such a list, which then replaces `out`.
template <typename T, typename Read>
StreamedList streamInto(std::string_view key, std::vector<T>& out, bool& seen, Read read) {
  return StreamedList{key,
                      [&out, read](const Json& item) -> Error {
                        T record{};
                        if (Error err = read(item, record)) return err;
                        out.push_back(std::move(record));
                        return {};
                      },
                      [&out, &seen] {
                        out.clear();
                        seen = true;
                      }};
}

// Parses `text` as jsonio::parse does, handing the object elements of the
// given lists over as they complete; the first error of an `add` is the
// result. What remains (the lists' other elements, everything else) is the
// document returned, to be read as usual.
inline Result<Json> parseStreamed(std::string_view text, const std::vector<StreamedList>& lists) {
  const StreamedList* active = nullptr;
  int activeDepth = 0;
  bool topIsObject = false;
  std::string key;  // the latest member name of the top-level object
  Error failed;
  auto match = [&](std::string_view name) -> const StreamedList* {
    for (const StreamedList& list : lists) {
      if (list.key == name || strconv::equalFold(list.key, name)) return &list;
    }
    return nullptr;
  };
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    if (failed) return false;
    switch (event) {
      case Json::parse_event_t::object_start:
        if (depth == 0) topIsObject = true;
        return true;
      case Json::parse_event_t::key:
        if (depth == 1 && topIsObject) key = parsed.get<std::string>();
        return true;
      case Json::parse_event_t::array_start:
        if (active == nullptr && (depth == 0 || (depth == 1 && topIsObject))) {
          active = match(depth == 0 ? std::string_view() : std::string_view(key));
          if (active != nullptr && (depth == 0) == active->key.empty()) {
            activeDepth = depth;
            active->restart();
          } else {
            active = nullptr;
          }
        }
        return true;
      case Json::parse_event_t::array_end:
        if (active != nullptr && depth == activeDepth) active = nullptr;
        return true;
      case Json::parse_event_t::object_end:
        if (active != nullptr && depth == activeDepth + 1) {
          failed = active->add(parsed);
          return false;
        }
        return true;
      default:
        return true;
    }
  };
  auto parsed = jsonio::parse(text, callback);
  if (failed) return fail(failed);
  return parsed;
}

// A reply that is one list (`key` empty) or an object with the list under
// `key`, read as readList reads it, element by element.
template <typename T, typename Read>
Error readStreamedList(std::string_view text, std::string_view key, std::vector<T>& out, Read read) {
  std::vector<T> items;
  bool seen = false;
  auto parsed = parseStreamed(text, {streamInto(key, items, seen, read)});
  if (!parsed) return parsed.error();
  const Json* member = &*parsed;
  if (!key.empty()) {
    if (!parsed->is_object()) return notAnObject(*parsed, "answer");
    member = jsonio::find(*parsed, key);
  }
  if (Error err = readList(member, out, read)) return err;
  if (seen) out = std::move(items);
  return {};
}

}  // namespace korvand::meta::control::json_fields
