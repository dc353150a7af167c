// Time zones by name: "UTC", "Local" (the process's own zone) and the names
// of the loaded time-zone database (America/New_York). A name is looked up
// in the database only, never opened as a path. Zones are immutable and live
// for the whole process, so the pointers may be shared freely; safe from any
// thread.
#pragma once

#include <string_view>

#include "pkg/errors/errors.h"

namespace date {
class time_zone;
}

namespace korvand::timeutil {

// Any name the loader does not know; callers word their own message.
inline const ErrorDef ErrZoneNotFound{"time zone not found"};

Result<const date::time_zone*> loadZone(std::string_view name);

}  // namespace korvand::timeutil
