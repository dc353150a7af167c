/*
 * Pins the JSON writer's output as exact text, so commas, escapes, number forms and line breaks
 * cannot shift unnoticed. Most tests chain calls on one Writer and compare str(), which leaves the
 * text in place, while take() hands it over and lets the same Writer start again. The string tests
 * go around the Writer and call appendString through a small helper; one of them reads the result
 * back with nlohmann::json as an independent parser.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/jsonio/writer.h"
#include "pkg/timeutil/time.h"

namespace korvand::jsonio {
namespace {

// appendString adds to what its target already holds, so a fresh string keeps the cases apart.
std::string encoded(std::string_view text) {
  std::string out;
  appendString(out, text);
  return out;
}

TEST(WriterString, Escaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\0\x1f", 2), R"("\u0000\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
      {"caf\xc3\xa9 \xe2\x98\xba \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x98\xba \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3(", R"("\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is three invalid bytes
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD stays as it is
      {"\xe2\x80", R"("\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encoded(in), want) << in;
}

TEST(WriterString, OutputParsesBackToTheRepairedText) {
  // This input is valid UTF-8, so the same bytes must come back; an invalid byte would return as
  // U+FFFD instead.
  const std::string tricky = "<&>\"\\\n\x01\xe2\x80\xa8\xc3\xa9";
  auto back = nlohmann::json::parse(encoded(tricky));
  EXPECT_EQ(back.get<std::string>(), tricky);
}

TEST(Writer, KeysInCallerOrderWithCommas) {
  Writer w;
  // One comma flag serves all levels, so closing an empty object or array must leave it set, or
  // the next key or element would lose its comma.
  w.beginObject()
      .key("id").unsignedInteger(7)
      .key("addr").string("h:8091")
      .key("empty").beginObject().endObject()
      .key("list").beginArray().integer(-1).boolean(true).null().beginArray().endArray().string("x").endArray()
      .key("nested").beginArray().beginObject().key("a").integer(1).endObject().beginObject().endObject().endArray()
      .key("raw").raw(R"({"z":1})")
      .endObject();
  EXPECT_EQ(w.str(),
            R"({"id":7,"addr":"h:8091","empty":{},"list":[-1,true,null,[],"x"],"nested":[{"a":1},{}],"raw":{"z":1}})");
  EXPECT_TRUE(w.error().ok());
}

// The indented form of the structure above: a member or element per line,
// two spaces a level, empty containers kept short, no newline at the end.
TEST(Writer, IndentedFormPutsEachMemberOnALineOfItsOwn) {
  Writer w = Writer::indented();
  w.beginObject()
      .key("id").unsignedInteger(7)
      .key("empty").beginObject().endObject()
      .key("list").beginArray().integer(-1).null().beginArray().endArray().string("<&>").endArray()
      .key("nested").beginArray().beginObject().key("a").integer(1).key("b").beginArrayOrNull(true);
  // The chain is broken here because beginArrayOrNull returns a bool. With true it wrote null and
  // opened nothing, so this endObject closes the object that holds "b".
  w.endObject().beginObject().endObject().endArray()
      .key("last").boolean(false)
      .endObject();
  EXPECT_EQ(w.str(), R"({
  "id": 7,
  "empty": {},
  "list": [
    -1,
    null,
    [],
    "\u003c\u0026\u003e"
  ],
  "nested": [
    {
      "a": 1,
      "b": null
    },
    {}
  ],
  "last": false
})");
  // A top-level scalar and an empty top-level object have no line break.
  Writer scalar = Writer::indented();
  scalar.integer(5);
  EXPECT_EQ(scalar.str(), "5");
  Writer empty = Writer::indented("\t");
  empty.beginObject().endObject();
  EXPECT_EQ(empty.take(), "{}");
  // After take() the second value starts without a comma and at depth zero, yet still indents with
  // the tab given at the start.
  empty.beginObject().key("k").string("v").endObject();
  EXPECT_EQ(empty.str(), "{\n\t\"k\": \"v\"\n}");
}

TEST(Writer, ShardOwnerForm) {
  // The owner record writes every key, an empty error as "" and the zero time.
  Writer w;
  w.beginObject()
      .key("err").string("")
      .key("id").string(std::to_string(12))
      .key("tcpAddr").string("")
      .key("state").string("")
      .key("last-modified").time(timeutil::Time())
      .key("size").integer(0)
      .endObject();
  EXPECT_EQ(w.str(), R"({"err":"","id":"12","tcpAddr":"","state":"","last-modified":"0001-01-01T00:00:00Z","size":0})");
}

TEST(Writer, ListsBytesAndTimes) {
  Writer w;
  w.beginObject().key("peers");
  // False means null already stands as the value of "peers", so no endArray may follow.
  EXPECT_FALSE(w.beginArrayOrNull(true));
  w.key("data").bytes("\x01\x02\x03");
  w.key("owners");
  if (w.beginArrayOrNull(false)) w.string("a").endArray();
  // 1500000000 ns is 1.5 s after the epoch, and the fraction drops its trailing zeros.
  w.key("start").time(timeutil::Time::fromUnixNanos(1500000000));
  // The offset changes only how the instant is shown: the epoch seen 3600 s east reads
  // 01:00:00+01:00.
  w.key("expiration").time(timeutil::Time::fromUnixNanos(0), 3600);
  w.endObject();
  EXPECT_EQ(w.str(),
            R"({"peers":null,"data":"AQID","owners":["a"],"start":"1970-01-01T00:00:01.5Z",)"
            R"("expiration":"1970-01-01T01:00:00+01:00"})");
}

TEST(Writer, Numbers) {
  // The pairs around each switch of notation matter most: 0.000001 stays plain and 1e-7 does not,
  // 1e20 is written out and 1e21 is not.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {100.0, "100"},
      {1e6, "1000000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.25e300, "-1.25e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [v, want] : cases) {
    // A shared Writer would put a comma before the second top-level value.
    Writer w;
    w.number(v);
    EXPECT_EQ(w.str(), want);
  }
  Writer ints;
  // The smallest int64_t has no positive counterpart, so negating it before printing would
  // overflow.
  ints.beginArray()
      .integer(std::numeric_limits<int64_t>::min())
      .unsignedInteger(std::numeric_limits<uint64_t>::max())
      .endArray();
  EXPECT_EQ(ints.str(), "[-9223372036854775808,18446744073709551615]");
}

TEST(Writer, NonFiniteNumberIsReported) {
  Writer w;
  // Each bad value still fills its place as null, which keeps the array valid JSON; only error()
  // tells that a value was lost.
  w.beginArray().number(1).number(std::nan("")).number(std::numeric_limits<double>::infinity()).endArray();
  EXPECT_EQ(w.str(), "[1,null,null]");
  EXPECT_TRUE(w.error().is(ErrUnsupportedNumber));
}

TEST(Writer, StreamedValuesEndWithLineFeed) {
  Writer w;
  w.beginArray().integer(1).endArray().endLine();
  // No comma precedes this null, because endLine cleared the one due after the array.
  w.null().endLine();
  EXPECT_EQ(w.str(), "[1]\nnull\n");
  EXPECT_EQ(w.take(), "[1]\nnull\n");
  EXPECT_EQ(w.str(), "");
  w.integer(2);
  EXPECT_EQ(w.str(), "2");  // no comma carried over from before take()
}

}  // namespace
}  // namespace korvand::jsonio
