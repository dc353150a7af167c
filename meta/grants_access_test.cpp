/*
 * Pins the rule records' validation messages, selector identity, name lists, JSON forms and
 * compiled matchers. Messages and JSON are compared as whole texts, so a changed word, blank or
 * key order fails here. Most selectors come from one small helper, and each test builds its own
 * values, so the tests share no state and can run in any order.
 */
#include "meta/grants_access.h"

#include <gtest/gtest.h>

namespace korvand::meta {
namespace {

// An omitted measurement is a match with both fields empty and omitted tags are an empty list, so
// selector({}) sets no limit at all.
Selector selector(Match db, Match m = {}, Tags tags = {}) { return Selector{std::move(db), std::move(m), std::move(tags)}; }

// ---- validation: every message, in the order the checks run ----

TEST(GrantValidation, MessagesInCheckOrder) {
  // Tail shared by the messages about a bad match kind. The expected texts put a full stop and two
  // blanks before "available", and the comparison is exact.
  const std::string kKinds = R"("exact", "prefix", "dynamic", or "regex")";
  struct Case {
    std::string_view name;
    Selector sel;
    std::vector<std::string> permissions;
    std::string want;  // empty: valid
  } cases[] = {
      {"empty selector covers everything", selector({}), {"read"}, ""},
      {"all four kinds pass", selector({"dynamic", "x"}, {"regex", "y"}), {"write"}, ""},
      {"prefix with blank value", selector({"prefix", ""}), {"read"},
       "invalid database matcher: value can not be blank"},
      {"value without kind", selector({"", "db"}), {"read"},
       "invalid database matcher: invalid match value \"\".  available match values are " + kKinds},
      {"kinds are case-sensitive", selector({}, {"Exact", "cpu"}), {"read"},
       "invalid measurement matcher: invalid match value \"Exact\".  available match values are " + kKinds},
      {"database checked before measurement", selector({"prefix", ""}, {"bogus", "m"}), {"read"},
       "invalid database matcher: value can not be blank"},
      {"repeated tag key", selector({}, {}, {{"host", "exact", "a"}, {"host", "prefix", "b"}}), {"read"},
       "duplicate tag key"},
      {"tags with empty or unknown kinds pass", selector({}, {}, {{"a", "", ""}, {"b", "weird", "v"}}), {"read"}, ""},
      {"selector checked before permissions", selector({}, {}, {{"k", "", ""}, {"k", "", ""}}), {}, "duplicate tag key"},
      {"no permission", selector({}), {}, "invalid permissions - need at least one permission"},
      {"capitalised permission", selector({}), {"Read"},
       R"(invalid permission "Read" - valid permissions are "read" or "write")"},
      {"invalid entry reported before duplicates", selector({}), {"read", "read", "all"},
       R"(invalid permission "all" - valid permissions are "read" or "write")"},
      {"two equal entries", selector({}), {"read", "read"}, "duplicate permission specified [read read]"},
      {"three entries", selector({}), {"read", "write", "write"}, "duplicate permission specified [read write write]"},
      {"both permissions", selector({}), {"write", "read"}, ""},
  };
  // Several cases break two rules at once, and the message wanted shows which check runs first.
  // With "read", "read", "all" the unknown name wins over the repeat, so every entry is checked
  // before duplicates are looked for.
  for (const auto& c : cases) {
    // The role and user lists stay empty in every case, so a grant that names nobody must pass
    // validation.
    Grant g{0, c.sel, c.permissions, {}, {}};
    // The same selector and permissions go into a restriction, which has to give the same text as
    // the grant.
    Restriction r{0, c.sel, c.permissions};
    EXPECT_EQ(ValidateGrant(g).str(), c.want) << c.name;
    EXPECT_EQ(ValidateRestriction(r).str(), c.want) << c.name;
  }
}

TEST(GrantValidation, RepeatedTagKeyKeepsItsIdentity) {
  // The repeats stand first and third with another key between them, so comparing neighbours in
  // the given order would miss them.
  Selector s = selector({}, {}, {{"host", "exact", "a"}, {"dc", "", ""}, {"host", "exact", "a"}});
  // Compares the error's identity and not its text, so callers can test for this error even if the
  // wording changes.
  EXPECT_TRUE(ValidateSelector(s).is(acl::ErrDuplicateTags));
}

// ---- selector identity ----

TEST(SelectorIdentity, TagOrderAndTagKindsDoNotMatter) {
  EXPECT_EQ(TagsKey({}), "");
  // Given as region then host, the tags come out as host then region, and neither "exact" nor
  // "prefix" leaves a trace in the text.
  EXPECT_EQ(TagsKey({{"region", "exact", "eu"}, {"host", "prefix", "a"}}), "host=a region=eu");
  Selector a = selector({"exact", "db"}, {}, {{"b", "exact", "2"}, {"a", "exact", "1"}});
  // Lists the tags in the opposite order to the first selector and gives tag a another kind. Both
  // reduce to "a=1 b=2", so they count as the same selector.
  Selector b = selector({"exact", "db"}, {}, {{"a", "prefix", "1"}, {"b", "exact", "2"}});
  EXPECT_TRUE(SelectorMatches(a, b));
  // Reuses the first selector's tags, so the database kind is the one difference that can make the
  // match fail.
  Selector otherKind = selector({"prefix", "db"}, {}, a.Tags);
  EXPECT_FALSE(SelectorMatches(a, otherKind));  // database and measurement kinds do count
  // Its canonical text is "a=1 b=3" against "a=1 b=2"; tag values count although tag kinds do not.
  Selector otherValue = selector({"exact", "db"}, {}, {{"a", "exact", "1"}, {"b", "exact", "3"}});
  EXPECT_FALSE(SelectorMatches(a, otherValue));
}

TEST(FGANames, SortedWithRepeatsKept) {
  // "ops" is given twice, so four names must come back; merging repeats would return three.
  std::vector<std::string> names{"ops", "dev", "ops", "admin"};
  FGARoles roles = newFGARoles(names);
  EXPECT_EQ(Names(roles), (std::vector<std::string>{"admin", "dev", "ops", "ops"}));
  EXPECT_EQ(Names(newFGAUsers(names)), (std::vector<std::string>{"admin", "dev", "ops", "ops"}));
  EXPECT_TRUE(Names(FGAUsers{}).empty());
}

// ---- JSON forms ----

TEST(GrantJSON, WritesKeysInOrderAndLeavesOutEmptyOnes) {
  Grant g{3, selector({"exact", "db"}, {}, {{"host", "prefix", "web"}}), {"read"}, {{"ops"}}, {{"alice"}}};
  // Role and user objects spell their key "Name" with a capital, while the other keys are lower
  // case. The empty measurement is still written, as an empty object.
  EXPECT_EQ(toJSON(g),
            R"({"id":3,"database":{"match":"exact","value":"db"},"measurement":{},)"
            R"("tags":[{"key":"host","match":"prefix","value":"web"}],"permissions":["read"],)"
            R"("roles":[{"Name":"ops"}],"users":[{"Name":"alice"}]})");
  // Empty tags, permissions, roles and users drop out of a grant, but the id and both matches stay
  // even at their defaults.
  EXPECT_EQ(toJSON(Grant{}), R"({"id":0,"database":{},"measurement":{}})");
  // A restriction always carries its permissions, null when there are none.
  EXPECT_EQ(toJSON(Restriction{}), R"({"id":0,"database":{},"measurement":{},"permissions":null})");
  EXPECT_EQ(toJSON(ACL{}), "{}");
  // With restrictions alone in the view, the "grants" key is left out and not written as an empty
  // list.
  ACL view{{}, {Restriction{1, {}, {"write"}}}};
  EXPECT_EQ(toJSON(view), R"({"restrictions":[{"id":1,"database":{},"measurement":{},"permissions":["write"]}]})");
}

TEST(GrantJSON, ReadsKeysWhateverTheirCase) {
  // Mixes letter cases at every level and puts an unknown key both at the top and inside a role,
  // so lookup and skipping are tested in nested objects too.
  auto g = grantFromJSON(R"({"ID":9,"Database":{"MATCH":"prefix","Value":"d"},"tags":[{"KEY":"k","match":"exact"}],)"
                         R"("permissions":["read","write"],"roles":[{"name":"zeta","extra":1},{"Name":"alpha"}],)"
                         R"("users":[{"nAmE":"bob"}],"unknown":true})");
  ASSERT_TRUE(g.has_value()) << g.error().str();
  EXPECT_EQ(g->ID, 9u);
  EXPECT_EQ(g->Selector.Database, (Match{"prefix", "d"}));
  EXPECT_EQ(g->Selector.Measurement, Match{});
  // The tag came without a "value" key, which reads as an empty string and is no error.
  EXPECT_EQ(g->Selector.Tags, (Tags{{"k", "exact", ""}}));
  EXPECT_EQ(g->Permissions, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(Names(g->Roles), (std::vector<std::string>{"zeta", "alpha"}));  // order as given
  EXPECT_EQ(Names(g->Users), (std::vector<std::string>{"bob"}));
}

TEST(GrantJSON, RoundTripsAndRefusesWrongShapes) {
  // Apart from the id, which is 4, each field holds a non-empty value, so the equality check
  // notices any field lost on the way out or back.
  Restriction r{4, selector({"exact", "db"}, {"prefix", "cpu"}, {{"h", "exact", "x"}}), {"read", "write"}};
  auto back = restrictionFromJSON(toJSON(r));
  ASSERT_TRUE(back.has_value()) << back.error().str();
  EXPECT_EQ(*back, r);
  // The refused bodies are an array in place of the object, a role as a bare string, a match as a
  // bare string, permissions as a single string, and JSON that ends early.
  EXPECT_FALSE(grantFromJSON("[1]").has_value());
  EXPECT_FALSE(grantFromJSON(R"({"roles":["ops"]})").has_value());
  EXPECT_FALSE(grantFromJSON(R"({"database":"db"})").has_value());
  EXPECT_FALSE(restrictionFromJSON(R"({"permissions":"read"})").has_value());
  EXPECT_FALSE(restrictionFromJSON("{").has_value());
}

// ---- compilation ----

TEST(ToACE, KindMappingNeverWidensAccess) {
  const acl::MatchContext ctx;
  // Null stands for "no limit", so callers must test the pointer before calling Match on it.
  EXPECT_EQ(ACLMatcher(Match{}, acl::EntryKind::Grant), nullptr);  // no limit
  auto exact = ACLMatcher({"exact", "db"}, acl::EntryKind::Grant);
  ASSERT_NE(exact, nullptr);
  EXPECT_TRUE(exact->Match("db", ctx));
  // "db2" begins with "db", which is what separates the exact matcher here from the prefix matcher
  // below.
  EXPECT_FALSE(exact->Match("db2", ctx));
  EXPECT_TRUE(ACLMatcher({"prefix", "db"}, acl::EntryKind::Grant)->Match("db2", ctx));
  // Kinds without their own matcher, and a value without a kind.
  for (const Match& m : {Match{"dynamic", "x"}, Match{"", "db"}, Match{"EXACT", "db"}}) {
    // The fixed answer for a grant is no match, so a rule that cannot be compiled opens nothing.
    EXPECT_FALSE(ACLMatcher(m, acl::EntryKind::Grant)->Match("db", ctx)) << m.Kind;
    // For a restriction the fixed answer is a match, so the same rule protects every series
    // instead of none.
    EXPECT_TRUE(ACLMatcher(m, acl::EntryKind::Restriction)->Match("anything", ctx)) << m.Kind;
  }
  // A tag of an empty kind is a condition too, never "any value".
  EXPECT_FALSE(ACLTag({"host", "", ""}, acl::EntryKind::Grant).Value->Match("", ctx));
  EXPECT_TRUE(ACLTag({"host", "", ""}, acl::EntryKind::Restriction).Value->Match("a", ctx));

  // The measurement is omitted, so its matcher must stay null while the database and the one tag
  // each get a condition.
  acl::ACE e = ToACE(Grant{1, selector({"exact", "db"}, {}, {{"h", "exact", "1"}}), {"read"}, {{"r"}}, {}});
  EXPECT_NE(e.Selector.Database, nullptr);
  EXPECT_EQ(e.Selector.Measurement, nullptr);
  ASSERT_EQ(e.Selector.Tags.size(), 1u);
  EXPECT_EQ(e.Permissions, (std::vector<std::string>{"read"}));
}

}  // namespace
}  // namespace korvand::meta
