#include "pkg/timeutil/zone.h"

#include <exception>
#include <string>

#include <date/tz.h>

namespace korvand::timeutil {

Result<const date::time_zone*> loadZone(std::string_view name) {
  try {
    if (name == "Local") return date::current_zone();
    // The database is searched by name; an empty or path-like name is simply
    // not among its entries.
    if (name.empty()) return fail(ErrZoneNotFound);
    return date::locate_zone(std::string(name));
  } catch (const std::exception&) {
    return fail(ErrZoneNotFound);
  }
}

}  // namespace korvand::timeutil
