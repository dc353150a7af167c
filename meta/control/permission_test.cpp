/*
 * Checks the permission names both ways: each value from 0 to 18 must survive a round trip, and
 * values or texts outside the table must fail with the exact message.
 */
#include "meta/control/permission.h"

#include <gtest/gtest.h>

namespace korvand::meta::control {
namespace {

TEST(Permission, EveryNameReadsBackAsItsValue) {
  for (int64_t v = 0; v <= 18; ++v) {
    auto name = MarshalText(static_cast<Permission>(v));
    ASSERT_TRUE(name) << v;
    Permission p = Permission::NoPermissions;
    ASSERT_FALSE(UnmarshalText(*name, p)) << *name;
    EXPECT_EQ(static_cast<int64_t>(p), v) << *name;
  }
  // The round trip would still pass if two names were swapped in the table, so two of them are
  // checked literally.
  EXPECT_EQ(MarshalText(Permission::WriteData).value_or(""), "WriteData");
  EXPECT_EQ(MarshalText(Permission::ZeltraneConfigAPI).value_or(""), "ZeltraneConfigAPI");
}

TEST(Permission, ValuesAndTextsOutsideTheTableFail) {
  // 19 is the first value past the table, and -1 covers the lower bound.
  for (int64_t v : {int64_t{19}, int64_t{-1}, int64_t{1000}}) {
    auto name = MarshalText(static_cast<Permission>(v));
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().text(), "invalid permission: " + std::to_string(v));
  }
  struct Case {
    const char* text;
    bool ok;
    Permission want;
  };
  // Only "9" is accepted as a number; "8" fails although ReadData has that value.
  const Case cases[] = {
      {"9", true, Permission::WriteData},
      {"writedata", false, {}},
      {"WRITEDATA", false, {}},
      {"8", false, {}},
      {"", false, {}},
      {" WriteData", false, {}},
      {"ReadData", true, Permission::ReadData},
  };
  for (const auto& tc : cases) {
    // Starts at a value that no case expects, so an unwanted write on failure would show.
    Permission p = Permission::Monitor;
    Error err = UnmarshalText(tc.text, p);
    EXPECT_EQ(!err, tc.ok) << tc.text;
    if (tc.ok) {
      EXPECT_EQ(p, tc.want) << tc.text;
    } else {
      EXPECT_EQ(err.text(), std::string("invalid permission: ") + tc.text);
      EXPECT_EQ(p, Permission::Monitor) << "unchanged on failure";
    }
  }
}

}  // namespace
}  // namespace korvand::meta::control
