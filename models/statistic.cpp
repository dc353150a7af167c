/*
 * Streams a statistic into a JSON writer as one object, and marshalJSON collects the same output
 * as a string.
 */
#include "models/statistic.h"

#include "pkg/jsonio/writer.h"

namespace korvand::models {

void Statistic::writeJSON(jsonio::Writer& out) const {
  out.beginObject().key("name").string(Name).key("tags").beginObject();
  // The object is opened and closed outside the loop, so an empty map still gives "tags":{}.
  for (const auto& [k, v] : Tags) out.key(k).string(v);
  out.endObject().key("values").beginObject();
  for (const auto& [k, v] : Values) {
    out.key(k);
    std::visit(
        [&out](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          // Signed and unsigned values take separate calls, so a counter above the int64_t maximum
          // keeps its value. The last branch is left for std::string.
          if constexpr (std::is_same_v<T, int64_t>) {
            out.integer(value);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            out.unsignedInteger(value);
          } else if constexpr (std::is_same_v<T, double>) {
            out.number(value);
          } else if constexpr (std::is_same_v<T, bool>) {
            out.boolean(value);
          } else {
            out.string(value);
          }
        },
        v);
  }
  out.endObject().endObject();
}

std::string Statistic::marshalJSON() const {
  jsonio::Writer out;
  writeJSON(out);
  return out.take();
}

}  // namespace korvand::models
