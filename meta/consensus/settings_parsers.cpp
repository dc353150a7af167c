/*
 * Bundles the four text parsers, for bool, duration, signed and unsigned integers, that turn the
 * text of a setting into its value.
 */
#include "meta/consensus/settings_env.h"

#include "pkg/strconv/strconv.h"
#include "pkg/timeutil/duration.h"

namespace korvand::meta::consensus {

RaftValueParsers defaultRaftValueParsers() {
  RaftValueParsers p;
  p.parseBool = [](std::string_view s) { return strconv::parseBool(s); };
  p.parseDuration = [](std::string_view s) -> Result<std::chrono::nanoseconds> {
    auto d = timeutil::parseDuration(s);
    if (!d) return fail(d.error());
    return std::chrono::nanoseconds(*d);
  };
  // Base 0: the prefix picks the base and underscores may separate digits.
  p.parseInt = [](std::string_view s) { return strconv::parseInt(s, 0, 64); };
  // Unsigned settings need a parser of their own: "-1" must be refused here, while parseInt
  // accepts it.
  p.parseUint64 = [](std::string_view s) { return strconv::parseUint(s, 0, 64); };
  return p;
}

}  // namespace korvand::meta::consensus
