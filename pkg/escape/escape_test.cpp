/*
 * Checks escaping in both directions, the backslashes that unescaping must leave alone, and that
 * the Codes table agrees with what escapeString produces.
 */
#include "pkg/escape/escape.h"

#include <gtest/gtest.h>

namespace korvand::escape {
namespace {

TEST(Escape, RoundTrip) {
  struct Case {
    std::string_view raw;
    std::string_view escaped;
  } cases[] = {
      {"", ""},
      {"cpu", "cpu"},
      {"a b", "a\\ b"},
      {"a,b=c\"d", "a\\,b\\=c\\\"d"},
      {"back\\slash", "back\\slash"},  // a backslash is not escaped
      {",, ", "\\,\\,\\ "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeString(c.raw), c.escaped) << c.raw;
    EXPECT_EQ(unescapeString(c.escaped), c.raw) << c.escaped;
  }
}

TEST(Escape, UnescapeLeavesOtherBackslashes) {
  EXPECT_EQ(unescapeString("a\\nb\\"), "a\\nb\\");
  // The first backslash is copied alone; the second then pairs with the comma and is dropped, so
  // three bytes become two.
  EXPECT_EQ(unescapeString("\\\\,"), "\\,");  // the first backslash precedes a backslash
}

TEST(Escape, CodesTableMatchesEscaping) {
  for (const auto& [byte, form] : Codes) {
    EXPECT_EQ(escapeString(std::string(1, byte)), form);
  }
}

}  // namespace
}  // namespace korvand::escape
