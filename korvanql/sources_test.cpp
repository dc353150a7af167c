/*
 * Checks a FROM list as a whole: its text, the measurements and privileges it yields, and its
 * binary form in both directions. Lists are built by hand or taken from a parsed SELECT, and
 * encoded input is also made directly from protobuf messages, to reach shapes that MarshalBinary
 * does not write. The order of entries matters throughout, since results follow the list and go
 * into subqueries where they stand.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <re2/re2.h>

#include "korvanql/internal/internal.pb.h"
#include "korvanql/select_statement.h"
#include "korvanql/testing/ast.h"
#include "korvanql/testing/statements.h"
#include "pkg/strconv/hex.h"

namespace korvand::korvanql {
namespace {

using testing::measurement;
using testing::parseOne;
using testing::typed;

std::string hex(const std::string& bytes) { return strconv::hexEncode(bytes, ' ', strconv::kUpperHexDigits); }

// Goes around MarshalBinary, so that the tests can encode items such as a pattern that does not
// compile.
std::string encode(const ::korvanql::Measurements& pb) {
  std::string bytes;
  EXPECT_TRUE(pb.SerializeToString(&bytes));
  return bytes;
}

// The FROM list of a parsed SELECT.
const Sources& fromList(const testing::Outcome& o) { return typed<SelectStatement>(o).Sources; }

TEST(Sources, EmptyList) {
  Sources empty;
  EXPECT_EQ(empty.String(), "");
  EXPECT_TRUE(empty.Measurements().empty());
  auto privileges = empty.RequiredPrivileges();
  ASSERT_TRUE(privileges);
  EXPECT_TRUE(privileges->empty());
  auto bytes = empty.MarshalBinary();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "");
  Sources decoded;
  // An old entry shows that decoding replaces the list: empty input is a valid message without
  // items and leaves nothing behind.
  decoded.push_back(measurement("", "", "old"));
  EXPECT_FALSE(decoded.UnmarshalBinary(""));
  EXPECT_TRUE(decoded.empty());
}

TEST(Sources, TextJoinsEntries) {
  Sources one;
  one.push_back(measurement("", "", "cpu"));
  EXPECT_EQ(one.String(), "cpu");
  one.push_back(measurement("", "", "mem"));
  EXPECT_EQ(one.String(), "cpu, mem");
  const auto o = parseOne("SELECT * FROM cpu, (SELECT v FROM mem), db..\"a b\"");
  ASSERT_NE(o.statement, nullptr) << o.error;
  EXPECT_EQ(fromList(o).String(), "cpu, (SELECT v FROM mem), db..\"a b\"");
}

TEST(Sources, MeasurementsAndPrivilegesFollowSubqueriesInPlace) {
  const auto o = parseOne(
      "SELECT * FROM cpu, (SELECT * INTO db9..out FROM db1..mem, (SELECT * FROM db2.rp.disk)), db3..net");
  ASSERT_NE(o.statement, nullptr) << o.error;
  // The list belongs to the parsed outcome, so o has to outlive this reference and the
  // measurements reached through it.
  const Sources& sources = fromList(o);
  std::string names;
  for (const Measurement* m : sources.Measurements()) names += m->Name + " ";
  EXPECT_EQ(names, "cpu mem disk net ");
  // The records themselves, not copies.
  EXPECT_EQ(sources.Measurements()[0], sources[0]);
  auto privileges = sources.RequiredPrivileges();
  ASSERT_TRUE(privileges);
  // The subquery contributes its sources first, db1 and then db2 from the level below, and its
  // target db9 after them. Only then does the outer list go on with db3. The entry for cpu has an
  // empty database.
  const ExecutionPrivileges want{{false, "", Privilege::ReadPrivilege},
                                 {false, "db1", Privilege::ReadPrivilege},
                                 {false, "db2", Privilege::ReadPrivilege},
                                 {false, "db9", Privilege::WritePrivilege},
                                 {false, "db3", Privilege::ReadPrivilege}};
  EXPECT_EQ(*privileges, want);
}

TEST(Sources, RepeatsAndMissingDatabasesAreKept) {
  // Privileges are neither merged nor sorted: db0 appears twice, and the last entry keeps its
  // empty database for the caller to deal with.
  Sources list;
  list.push_back(measurement("db0", "", "a"));
  list.push_back(measurement("db1", "rp", "b"));
  list.push_back(measurement("db0", "", "a"));
  list.push_back(measurement("", "", "c"));
  auto privileges = list.RequiredPrivileges();
  ASSERT_TRUE(privileges);
  const ExecutionPrivileges want{{false, "db0", Privilege::ReadPrivilege},
                                 {false, "db1", Privilege::ReadPrivilege},
                                 {false, "db0", Privilege::ReadPrivilege},
                                 {false, "", Privilege::ReadPrivilege}};
  EXPECT_EQ(*privileges, want);
}

// A source of neither kind the list knows.
class OtherSource final : public Source {
 public:
  // A type that is neither a measurement nor a subquery, so the list has to reject the node.
  NodeType type() const override { return NodeType::Target; }
  void appendTo(std::string& out) const override { out += "other"; }
};

TEST(Sources, UnknownSourcesAndSubqueriesHaveNoPrivilegesOrBinaryForm) {
  Sources list;
  // A good entry comes first, to show that one bad source fails the whole call and no partial
  // result is returned.
  list.push_back(measurement("db0", "", "a"));
  list.push_back(std::make_unique<OtherSource>());
  auto privileges = list.RequiredPrivileges();
  ASSERT_FALSE(privileges);
  EXPECT_EQ(privileges.error().str(), "invalid source: other");
  auto bytes = list.MarshalBinary();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().str(), "invalid source: other");

  // A subquery is valid in a FROM list but cannot be encoded, and the error carries its full text.
  const auto o = parseOne("SELECT * FROM a, (SELECT v FROM b)");
  ASSERT_NE(o.statement, nullptr) << o.error;
  auto sub = fromList(o).MarshalBinary();
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().str(), "invalid source: (SELECT v FROM b)");
}

TEST(Sources, BinaryFormOfOneMeasurement) {
  Sources list;
  list.push_back(measurement("db0", "", "cpu"));
  auto bytes = list.MarshalBinary();
  ASSERT_TRUE(bytes);
  // 0A 0E opens an item of 14 bytes: 5 for the database db0, 2 for the empty retention policy (12
  // 00), 5 for the name cpu and 2 for the false target flag (28 00). Empty and false values are
  // written out, while the absent regex takes no bytes.
  EXPECT_EQ(hex(*bytes), "0A 0E 0A 03 64 62 30 12 00 1A 03 63 70 75 28 00");
}

TEST(Sources, RoundTripKeepsEveryFieldButTheSystemIterator) {
  Sources list;
  auto withRegex = measurement("db", "rp", "");
  withRegex->Regex = std::make_unique<RegexLiteral>(std::make_shared<const re2::RE2>("^cpu\\d+$"));
  // Set so that its loss can be seen: the binary form has no place for it, and it comes back
  // empty.
  withRegex->SystemIterator = "_series";
  list.push_back(std::move(withRegex));
  auto target = measurement("", "", "m");
  target->IsTarget = true;
  list.push_back(std::move(target));
  auto bytes = list.MarshalBinary();
  ASSERT_TRUE(bytes);
  Sources decoded;
  ASSERT_FALSE(decoded.UnmarshalBinary(*bytes));
  ASSERT_EQ(decoded.size(), 2U);
  const auto* m = nodeAs<Measurement>(decoded[0]);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Database, "db");
  EXPECT_EQ(m->RetentionPolicy, "rp");
  EXPECT_EQ(m->Name, "");
  EXPECT_FALSE(m->IsTarget);
  EXPECT_EQ(m->SystemIterator, "");
  ASSERT_NE(m->Regex, nullptr);
  EXPECT_EQ(m->Regex->Val->pattern(), "^cpu\\d+$");
  // The decoded expression is compiled anew from its pattern, so it is tried on real names: cpu12
  // matches, and cpu fails for want of a digit.
  EXPECT_TRUE(re2::RE2::PartialMatch("cpu12", *m->Regex->Val));
  EXPECT_FALSE(re2::RE2::PartialMatch("cpu", *m->Regex->Val));
  const auto* t = nodeAs<Measurement>(decoded[1]);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->IsTarget);
  EXPECT_EQ(t->Regex, nullptr);
  EXPECT_EQ(decoded.String(), "db.rp./^cpu\\d+$/, m");
}

TEST(Sources, DecodingItemsOfEveryShape) {
  ::korvanql::Measurements pb;
  pb.add_items();                      // no fields at all
  pb.add_items()->set_regex("");       // present but empty
  pb.add_items()->set_name("plain");  // no regex
  Sources decoded;
  ASSERT_FALSE(decoded.UnmarshalBinary(encode(pb)));
  ASSERT_EQ(decoded.size(), 3U);
  const auto* bare = nodeAs<Measurement>(decoded[0]);
  EXPECT_EQ(bare->Database + bare->RetentionPolicy + bare->Name, "");
  EXPECT_EQ(bare->Regex, nullptr);
  EXPECT_FALSE(bare->IsTarget);
  const auto* any = nodeAs<Measurement>(decoded[1]);
  ASSERT_NE(any->Regex, nullptr);
  // The empty pattern matches every name, the empty one included, which differs from having no
  // regex.
  for (const char* name : {"", "cpu", "x y"}) EXPECT_TRUE(re2::RE2::PartialMatch(name, *any->Regex->Val)) << name;
  EXPECT_EQ(nodeAs<Measurement>(decoded[2])->Name, "plain");
  EXPECT_EQ(nodeAs<Measurement>(decoded[2])->Regex, nullptr);
}

TEST(Sources, FailedDecodingLeavesTheListUnchanged) {
  ::korvanql::Measurements bad;
  // The first item decodes well before the second fails, so a list filled in place would already
  // have changed.
  bad.add_items()->set_name("first");
  bad.add_items()->set_regex("(");
  ::korvanql::Measurements quoted;
  // The value in the message is quoted and escaped, while the error text of RE2 repeats the
  // pattern raw. A quote and a line break make the two differ.
  quoted.add_items()->set_regex("a\"\n(");
  // In the last case the outer item announces 5 bytes but only 2 follow, so the input ends too
  // early.
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {encode(bad), "invalid binary measurement regex: value=\"(\", err=missing ): ("},
      {encode(quoted), "invalid binary measurement regex: value=\"a\\\"\\n(\", err=missing ): a\"\n("},
      {std::string("\x0A\x05\x0A\x03", 4), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Sources list;
    list.push_back(measurement("keep", "", "me"));
    Error err = list.UnmarshalBinary(c.bytes);
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err.str(), c.error);
    // The entry from before the call must be all that is left, both in number and in content.
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list.String(), "keep..me");
  }
}

TEST(Sources, SchemaIsRegisteredUnderItsNames) {
  EXPECT_EQ(::korvanql::Measurements::descriptor()->full_name(), "korvanql.Measurements");
  EXPECT_EQ(::korvanql::Measurement::descriptor()->full_name(), "korvanql.Measurement");
  // Indexes count from zero, so Measurement is the second message declared in its schema file.
  EXPECT_EQ(::korvanql::Measurement::descriptor()->index(), 1);
  ::korvanql::Measurement empty;
  // Unset fields read as their defaults, so only has_regex can tell an absent pattern from an
  // empty one.
  EXPECT_EQ(empty.name(), "");
  EXPECT_FALSE(empty.istarget());
  EXPECT_FALSE(empty.has_regex());
}

}  // namespace
}  // namespace korvand::korvanql
