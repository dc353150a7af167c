#include "meta/permissions.h"

#include <gtest/gtest.h>

namespace korvand::meta {
namespace {

TEST(PermissionText, NamedAndUnknownValues) {
  EXPECT_EQ(PermissionString(NoPermissions), "NoPermissions");
  EXPECT_EQ(PermissionString(-1), "NoPermissions");
  EXPECT_EQ(PermissionString(19), "NoPermissions");
  EXPECT_EQ(PermissionString(ReadDataPermission), "ReadData");
  EXPECT_EQ(PermissionString(ZeltraneConfigAPIPermission), "ZeltraneConfigAPI");
  for (Permission p = 0; p <= 18; ++p) {
    auto parsed = ParsePermission(PermissionString(p));
    ASSERT_TRUE(parsed) << p;
    EXPECT_EQ(*parsed, p);
  }
}

}  // namespace
}  // namespace korvand::meta
