// Reading helpers shared by the JSON forms of users, roles, grants and
// restrictions. Include only where bodies are read.
#pragma once

#include <string_view>

#include "pkg/jsonio/reader.h"

namespace korvand::meta {

// A body that holds one record: an object, or null (an empty record).
// Anything else fails with "json: cannot unmarshal <kind> into value of type <type>".
inline Result<jsonio::Json> parseRecordJSON(std::string_view body, std::string_view type) {
  auto json = jsonio::parse(body);
  if (!json) return fail(json.error());
  if (!json->is_object() && !json->is_null()) {
    return fail(errorf("json: cannot unmarshal {} into value of type {}", json->type_name(), type));
  }
  return json;
}

}  // namespace korvand::meta
