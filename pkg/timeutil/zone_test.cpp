/*
 * Checks that loadZone resolves database names and "Local", and answers ErrZoneNotFound for
 * everything else it is given here.
 */
#include "pkg/timeutil/zone.h"

#include <date/tz.h>
#include <gtest/gtest.h>

namespace korvand::timeutil {
namespace {

TEST(LoadZone, NamesOfTheDatabaseUtcAndLocal) {
  for (const char* name : {"UTC", "America/New_York", "Europe/Berlin"}) {
    auto zone = loadZone(name);
    ASSERT_TRUE(zone) << name;
    EXPECT_EQ((*zone)->name(), name);
  }
  auto local = loadZone("Local");
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, date::current_zone());
}

TEST(LoadZone, UnknownNamesAndPathsAreNotFound) {
  // Lower-case "utc" and "local" must fail too: names match by exact case. "America/../UTC" would
  // reach a real file if names were joined to a directory.
  for (const char* name : {"", "Mars/Base", "utc", "local", "/etc/localtime", "../../etc/passwd",
                           "/usr/share/zoneinfo/UTC", "America/../UTC"}) {
    auto zone = loadZone(name);
    ASSERT_FALSE(zone) << name;
    EXPECT_TRUE(zone.error().is(ErrZoneNotFound)) << name;
  }
}

}  // namespace
}  // namespace korvand::timeutil
