/*
 * Checks the reader from raw text to typed fields, and finally against the writer's output. The
 * first tests pin down which texts `parse` refuses and how the error reads, and one covers where
 * `firstValue` cuts its input. The later ones build a small document with `parsed`, then look
 * members up or read them into variables that start with telltale values, so that an untouched
 * output can be told from a written one.
 */
#include <gtest/gtest.h>

#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"

namespace korvand::jsonio {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
// caller gets a null value and carries on.
Json parsed(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r) << text << ": " << r.error().str();
  return r ? *r : Json();
}

TEST(Parse, ErrorsAreValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"(["x")", "unexpected end of JSON input"},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().str(), error) << text;
  }
  // Only the prefix is compared, as the rest is the parser library's wording. "01" fails because 0
  // is already a complete number and the 1 is left over, much like the x in "{} x".
  for (const char* text : {"nope", "{1:2}", "[1,]", "{} x", "01"}) {
    auto r = parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().text().starts_with("invalid JSON: ")) << r.error().str();
  }
}

TEST(Parse, DeepNestingIsRefusedBeforeBuilding) {
  // The brackets balance, so depth is the only possible reason for refusal.
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().str(), "exceeded max depth");
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse("\"" + std::string(kMaxDepth + 1, '[') + "\""));
  EXPECT_TRUE(parse(std::string(100, '[') + std::string(100, ']')));
}

TEST(Parse, InvalidUTF8ReadsAsReplacementCharacter) {
  // The literal is split after \xff because a hex escape takes as many hex digits as follow, and b
  // is one.
  const Json v = parsed("{\"name\":\"a\xff" "b\"}");
  EXPECT_EQ(v["name"].get<std::string>(), "a\xef\xbf\xbd" "b");
}

// Leading white space stays in the result, brackets and escaped quotes inside strings do not end a
// value, and an unfinished value comes back whole.
TEST(FirstValue, StopsAfterTheFirstValue) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {R"({"a":1} trailing)", R"({"a":1})"},
      {R"( {"a":"}{\"]"}{"b":2})", R"( {"a":"}{\"]"})"},
      {R"([1,[2]],3)", R"([1,[2]])"},
      {R"("text" more)", R"("text")"},
      {"null{}", "null"},
      {"12 13", "12"},
      {R"({"open":)", R"({"open":)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(firstValue(c.text), c.want) << c.text;
}

TEST(Find, ExactKeyFirstThenAnyCase) {
  const Json v = parsed(R"({"ID":1,"id":2,"TcpAddr":"h:1","unknown":true})");
  // ASSERT stops the test before the next line can dereference a null pointer.
  ASSERT_NE(find(v, "id"), nullptr);
  EXPECT_EQ(*find(v, "id"), 2);
  EXPECT_EQ(*find(v, "ID"), 1);
  EXPECT_EQ(*find(v, "Id"), 1);  // no exact match: some case-insensitive one
  ASSERT_NE(find(v, "tcpAddr"), nullptr);
  EXPECT_EQ(*find(v, "tcpAddr"), "h:1");
  EXPECT_EQ(find(v, "httpAddr"), nullptr);
  // Arrays and null have no members, so the lookup gives nullptr instead of throwing.
  EXPECT_EQ(find(parsed("[1]"), "id"), nullptr);
  EXPECT_EQ(find(parsed("null"), "id"), nullptr);
}

TEST(Read, TypedMembers) {
  // "Name" is capitalised and read as "name" below, which exercises the lookup regardless of case
  // through `read`.
  const Json v = parsed(R"({"Name":"db","force":true,"replica-n":3,"shard-id":12,"ratio":0.5,
    "neg":-4,"peers":["a","b"],"none":null,"started":"2021-03-01T01:00:00+01:00","data":"AQID","id":"42"})");
  std::string name;
  bool force = false;
  int64_t replicas = 0;
  uint64_t shard = 0;
  double ratio = 0;
  int32_t neg = 0;
  uint32_t small = 9;
  std::vector<std::string> peers;
  std::vector<std::string> none{"stale"};
  timeutil::Time started;
  std::string data;
  uint64_t id = 0;
  EXPECT_TRUE(read(v, "name", name).ok());
  EXPECT_TRUE(read(v, "force", force).ok());
  EXPECT_TRUE(read(v, "replica-n", replicas).ok());
  EXPECT_TRUE(read(v, "shard-id", shard).ok());
  EXPECT_TRUE(read(v, "ratio", ratio).ok());
  EXPECT_TRUE(read(v, "neg", neg).ok());
  EXPECT_TRUE(read(v, "absent", small).ok());
  EXPECT_TRUE(read(v, "peers", peers).ok());
  EXPECT_TRUE(read(v, "none", none).ok());
  EXPECT_TRUE(read(v, "started", started).ok());
  EXPECT_TRUE(readBytes(v, "data", data).ok());
  EXPECT_TRUE(readQuotedUint64(v, "id", id).ok());
  EXPECT_EQ(name, "db");
  EXPECT_TRUE(force);
  EXPECT_EQ(replicas, 3);
  EXPECT_EQ(shard, 12u);
  EXPECT_EQ(ratio, 0.5);
  EXPECT_EQ(neg, -4);
  EXPECT_EQ(small, 9u);  // missing members leave the field alone
  EXPECT_EQ(peers, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(none.empty());  // null reads as an empty list
  // 01:00 at offset +01:00 is midnight in UTC, the form that rfc3339() prints.
  EXPECT_EQ(started.rfc3339(), "2021-03-01T00:00:00Z");
  EXPECT_EQ(data, "\x01\x02\x03");
  EXPECT_EQ(id, 42u);
}

// Covers scalars only; a list treats null differently, as the "none" member above shows.
TEST(Read, NullLeavesScalarsAlone) {
  const Json v = parsed(R"({"name":null,"n":null})");
  std::string name = "kept";
  int64_t n = 5;
  EXPECT_TRUE(read(v, "name", name).ok());
  EXPECT_TRUE(read(v, "n", n).ok());
  EXPECT_EQ(name, "kept");
  EXPECT_EQ(n, 5);
}

TEST(Read, WrongKindsFail) {
  // Kinds and ranges both occur: 3000000000 is an integer but exceeds the int32 limit of
  // 2147483647, and -1 is stored as signed, so the uint64 read refuses it.
  const Json v = parsed(R"({"s":1,"b":"true","i":1.5,"u":-1,"big":3000000000,"list":[1],"id":12,"t":"yesterday",
    "d":"!!","q":"12x","o":{}})");
  std::string s;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  int32_t big = 0;
  std::vector<std::string> list;
  uint64_t id = 0;
  timeutil::Time t;
  std::string d;
  uint64_t q = 0;
  EXPECT_EQ(read(v, "s", s).str(), R"(json: cannot unmarshal number 1 into field "s" of type string)");
  EXPECT_EQ(read(v, "b", b).str(), R"(json: cannot unmarshal string into field "b" of type bool)");
  EXPECT_EQ(read(v, "i", i).str(), R"(json: cannot unmarshal number 1.5 into field "i" of type int64)");
  EXPECT_EQ(read(v, "u", u).str(), R"(json: cannot unmarshal number -1 into field "u" of type uint64)");
  EXPECT_EQ(read(v, "big", big).str(), R"(json: cannot unmarshal number 3000000000 into field "big" of type int32)");
  // The array itself is accepted; its first item fails, hence type string instead of []string.
  EXPECT_EQ(read(v, "list", list).str(), R"(json: cannot unmarshal number 1 into field "list" of type string)");
  EXPECT_EQ(read(v, "o", s).str(), R"(json: cannot unmarshal object into field "o" of type string)");
  // A quoted integer accepts only the quoted form.
  EXPECT_FALSE(readQuotedUint64(v, "id", id).ok());
  // "12x" is a string and passes the kind check, then fails as a number, whereas the bare 12 above
  // fails on its kind.
  EXPECT_FALSE(readQuotedUint64(v, "q", q).ok());
  EXPECT_FALSE(read(v, "t", t).ok());
  EXPECT_EQ(readBytes(v, "d", d).str(), "illegal base64 data at input byte 0");
  EXPECT_TRUE(s.empty());  // a failed read changes nothing
}

TEST(Read, WriterOutputReadsBack) {
  Writer w;
  // The text holds characters that the writer escapes, among them < and > and U+2028, so equality
  // below shows that parsing undoes the escapes.
  w.beginObject().key("text").string("<a href=\"x\">\xe2\x80\xa8</a>").key("when").time(
      timeutil::Time::fromUnix(1614556800, 120));
  // The explicit length keeps the zero byte, at which a plain C string would end.
  w.key("raw").bytes(std::string("\0\xff", 2)).endObject();
  const Json v = parsed(w.str());
  std::string text;
  timeutil::Time when;
  std::string raw;
  // The key was written in lower case; asking in capitals still finds it.
  ASSERT_TRUE(read(v, "TEXT", text).ok());
  ASSERT_TRUE(read(v, "when", when).ok());
  ASSERT_TRUE(readBytes(v, "raw", raw).ok());
  EXPECT_EQ(text, "<a href=\"x\">\xe2\x80\xa8</a>");
  EXPECT_EQ(when, timeutil::Time::fromUnix(1614556800, 120));
  EXPECT_EQ(raw, std::string("\0\xff", 2));
}

}  // namespace
}  // namespace korvand::jsonio
