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

TEST(Config, DemoDirUnderHome) {
  auto dir = DemoDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().str();
  EXPECT_TRUE(dir->ends_with("/.zozoruvu/meta")) << *dir;
  EXPECT_EQ(dir->find("//"), std::string::npos) << *dir;
}

}  // namespace
}  // namespace korvand::services::meta
