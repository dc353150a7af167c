#include "korvanql/ast.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

namespace korvand::korvanql {
namespace {

TEST(PrivilegeText, Names) {
  struct Case {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "NO PRIVILEGES"}, {1, "READ"}, {2, "WRITE"}, {3, "ALL PRIVILEGES"},
      {4, ""},              {-1, ""},    {INT64_MIN, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toString(static_cast<Privilege>(c.value)), c.text) << c.value;
}

// The meta client walks a FROM list and takes only its measurements.
TEST(SourcesShape, MeasurementsAmongOtherSources) {
  class OtherSource : public Source {};
  Sources sources;
  auto cpu = std::make_unique<Measurement>();
  cpu->Database = "db0";
  cpu->RetentionPolicy = "rp";
  cpu->Name = "cpu";
  sources.push_back(std::move(cpu));
  sources.push_back(std::make_unique<OtherSource>());
  auto byRegex = std::make_unique<Measurement>();
  byRegex->Regex = std::make_unique<RegexLiteral>();
  byRegex->Regex->Val = std::make_shared<const re2::RE2>("^c");
  sources.push_back(std::move(byRegex));

  std::vector<std::string> seen;
  for (const auto& source : sources) {
    if (const auto* m = dynamic_cast<const Measurement*>(source.get())) {
      seen.push_back(m->Database + "." + m->RetentionPolicy + "." + m->Name);
      EXPECT_FALSE(m->IsTarget);
      EXPECT_TRUE(m->SystemIterator.empty());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"db0.rp.cpu", ".."}));
  const auto* last = dynamic_cast<const Measurement*>(sources[2]);
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(re2::RE2::PartialMatch("cpu", *last->Regex->Val));
}

}  // namespace
}  // namespace korvand::korvanql
