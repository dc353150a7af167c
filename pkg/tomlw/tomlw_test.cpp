/*
 * Compares encoded tables and quoted strings with exact expected text, including blank lines,
 * indentation and escapes.
 */
#include "pkg/tomlw/tomlw.h"

#include <gtest/gtest.h>

namespace korvand::tomlw {
namespace {

TEST(TomlWriter, PlainValuesBeforeTablesAndIndentedNesting) {
  Table root;
  Table& meta = root.table("meta");
  // The root gets its plain values after this table is added, yet they must be printed first.
  meta.set("dir", "/var/lib/meta").set("gossip-frequency", "5s");
  // The largest uint64_t checks that it is not printed through a signed type.
  root.set("reporting-disabled", false).set("port", int64_t{-8}).set("size", uint64_t{18446744073709551615u});
  Table& logging = root.table("logging");
  logging.set("level", "info");
  Table& inner = logging.table("inner");
  inner.set("ciphers", std::vector<std::string>{"a", "b"}).set("none", std::vector<std::string>{});
  inner.table("deep").set("x", true);
  // Added after the sub-table inner, but printed above its header; logging stayed usable while its
  // own sub-tables were added.
  logging.set("after", true);
  EXPECT_EQ(encode(root),
            "reporting-disabled = false\n"
            "port = -8\n"
            "size = 18446744073709551615\n"
            "\n"
            "[meta]\n"
            "  dir = \"/var/lib/meta\"\n"
            "  gossip-frequency = \"5s\"\n"
            "\n"
            "[logging]\n"
            "  level = \"info\"\n"
            "  after = true\n"
            "  [logging.inner]\n"
            "    ciphers = [\"a\", \"b\"]\n"
            "    none = []\n"
            "    [logging.inner.deep]\n"
            "      x = true\n");
}

TEST(TomlWriter, FirstTableHasNoLeadingBlankLineAndEmptyTablesKeepTheirHeader) {
  Table root;
  root.table("tls");
  root.table("meta").set("a b", "x");
  // The key with a space needs quotes, and the indent may be a tab.
  EXPECT_EQ(encode(root, "\t"), "[tls]\n\n[meta]\n\t\"a b\" = \"x\"\n");
  EXPECT_EQ(encode(Table{}), "");
}

TEST(TomlWriter, StringEscapes) {
  EXPECT_EQ(quoteString("plain µ"), "\"plain µ\"");
  EXPECT_EQ(quoteString("q\"b\\t\tn\nr\rf\fb\b"), "\"q\\\"b\\\\t\\tn\\nr\\rf\\fb\\b\"");
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  EXPECT_EQ(quoteString(std::string("\x00\x1f\x7f", 3)), "\"\\u0000\\u001f\\u007f\"");
}

}  // namespace
}  // namespace korvand::tomlw
