/*
 * Checks the rule for the meta directory, its diagnostics row and the demonstration path, the
 * latter with fixed homes and then with that of the running user.
 */
#include "services/meta/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvand::services::meta {
namespace {

TEST(Config, ValidateAndDiagnostics) {
  Config config;
  EXPECT_TRUE(config.RetentionAutoCreate);
  EXPECT_TRUE(config.LoggingEnabled);
  EXPECT_EQ(config.Validate().str(), "Meta.Dir must be specified");
  config.Dir = "/var/lib/meta";
  EXPECT_TRUE(config.Validate().ok());

  auto diag = config.Diagnostics();
  ASSERT_TRUE(diag.has_value());
  EXPECT_EQ(diag->Columns, (std::vector<std::string>{"dir"}));
  ASSERT_EQ(diag->Rows.size(), 1u);
  EXPECT_EQ(diag->Rows[0], (monitor::diagnostics::Row{std::string("/var/lib/meta")}));
}

TEST(Config, DemoDirFromHome) {
  struct Case {
    const char *user, *env, *want;
  };
  // In order: the user's home wins over HOME, HOME replaces an empty one, the root directory gains
  // no second slash, and "x/.." cancels out.
  const Case cases[] = {
      {"/home/u", "/elsewhere", "/home/u/.zozoruvu/meta"},
      {"", "/root/", "/root/.zozoruvu/meta"},
      {"/", "", "/.zozoruvu/meta"},
      {"/home//u/./x/..", "", "/home/u/.zozoruvu/meta"},
  };
  for (const auto& c : cases) EXPECT_EQ(demoDirFrom(c.user, c.env).value(), c.want) << c.user;
  EXPECT_EQ(demoDirFrom("", "").error().str(), "failed to determine current user for storage");
}

// Needs a home directory from the user lookup or HOME. As it differs between machines, only the
// ending and the absence of double slashes are checked.
TEST(Config, DemoDirUnderHome) {
  auto dir = DemoDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().str();
  EXPECT_TRUE(dir->ends_with("/.zozoruvu/meta")) << *dir;
  EXPECT_EQ(dir->find("//"), std::string::npos) << *dir;
}

}  // namespace
}  // namespace korvand::services::meta
