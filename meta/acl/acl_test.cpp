/*
 * Checks access decisions from the bottom up: single matchers, then selectors over tagged series,
 * then whole lists of restrictions and grants. Table rows run through one matcher, selector or
 * list, and a failing row is identified by its value or name. An empty context is enough for the
 * direct matcher and selector calls, because the matchers used here ignore it. An Error is true
 * when it holds a failure, so ASSERT_FALSE around an add means that the entry was accepted.
 */
#include "meta/acl/acl.h"

#include <gtest/gtest.h>

#include "models/tags.h"

namespace korvand::meta::acl {
namespace {

MatcherPtr exact(std::string p) { return std::make_shared<ExactMatch>(std::move(p)); }
MatcherPtr prefix(std::string p) { return std::make_shared<PrefixMatch>(std::move(p)); }

// Read is the default permission; tests that need write, both or none pass their own list.
ACE entry(Selector selector, std::vector<std::string> permissions = {"read"}) {
  return ACE{std::move(selector), std::move(permissions)};
}

const MatchContext kNobody;

// ---- matchers ----

TEST(Matchers, ExactAndPrefixEdges) {
  struct Case {
    MatcherPtr matcher;
    std::string_view value;
    bool want;
  } cases[] = {
      {exact("cpu"), "cpu", true},  {exact("cpu"), "cpu1", false}, {exact(""), "", true},
      {exact(""), "x", false},      {prefix("cp"), "cpu", true},   {prefix("cpu"), "cp", false},
      {prefix(""), "", true},       {prefix(""), "anything", true}, {prefix("cpu"), "xcpu", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.matcher->Match(c.value, kNobody), c.want) << c.value;
    // MatchString forwards to Match, so both ways in must give the same answer.
    EXPECT_EQ(c.matcher->MatchString(c.value, kNobody), c.want) << c.value;
  }
}

TEST(Matchers, RegexAnchoringNeverWidensAccess) {
  auto grant = makeRegexMatch("cpu[0-9]", EntryKind::Grant);
  auto restriction = makeRegexMatch("cpu[0-9]", EntryKind::Restriction);
  EXPECT_TRUE(grant->Match("cpu1", kNobody));
  EXPECT_FALSE(grant->Match("xcpu1y", kNobody));  // a grant opens only whole matches
  EXPECT_TRUE(restriction->Match("xcpu1y", kNobody));  // a restriction covers any occurrence
  EXPECT_FALSE(restriction->Match("mem", kNobody));
  // A pattern that does not compile: a grant opens nothing, a restriction covers everything.
  EXPECT_FALSE(makeRegexMatch("(", EntryKind::Grant)->Match("(", kNobody));
  // Even the empty value is covered, since the fixed answer never looks at its input.
  EXPECT_TRUE(makeRegexMatch("(", EntryKind::Restriction)->Match("", kNobody));
}

// ---- selectors ----

TEST(Selector, MatchesSeriesByDatabaseMeasurementAndTags) {
  // The tags are written in key order by hand, because calling Match directly bypasses the sorting
  // done when an entry is added to a list.
  Selector s{exact("db"), prefix("cpu"), {{"host", exact("a")}, {"region", prefix("eu")}}};
  // dc sorts before host and zone after region, so the walk has to step over a leading tag and may
  // leave a trailing one unread.
  models::Tags full{{"dc", "1"}, {"host", "a"}, {"region", "eu-west"}, {"zone", "z"}};
  // Two rows fail on tags for different reasons. With host alone, the size check rejects one
  // series tag against two wanted. With host and zone the sizes agree, and the walk stops because
  // region sorts before zone.
  struct Case {
    std::string_view name, db, measurement;
    models::Tags tags;
    bool want;
  } cases[] = {
      {"all match, extra series tags ignored", "db", "cpu_load", full, true},
      {"other database", "db2", "cpu", full, false},
      {"other measurement", "db", "mem", full, false},
      {"fewer series tags than selector tags", "db", "cpu", {{"host", "a"}}, false},
      {"series lacks a selector key", "db", "cpu", {{"host", "a"}, {"zone", "eu"}}, false},
      {"tag value differs", "db", "cpu", {{"host", "b"}, {"region", "eu"}}, false},
      {"exact tag set", "db", "cpu", {{"host", "a"}, {"region", "eu"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Match(c.db, c.measurement, c.tags, kNobody), c.want) << c.name;
}

TEST(Selector, EmptySelectorCoversEverySeries) {
  Selector s;
  // Without a database, measurement or tag condition, even empty names and an empty tag set match.
  EXPECT_TRUE(s.Match("", "", {}, kNobody));
  EXPECT_TRUE(s.Match("db", "m", {{"k", "v"}}, kNobody));
  Selector dbOnly{exact("db"), nullptr, {}};
  EXPECT_TRUE(dbOnly.Match("db", "anything", {{"k", "v"}}, kNobody));
  EXPECT_FALSE(dbOnly.Match("other", "anything", {}, kNobody));
}

// ---- lists ----

TEST(ACL, AddSortsTagsAndRefusesRepeatedKeys) {
  ACL list;
  ACE unsorted = entry(Selector{nullptr, nullptr, {{"z", exact("1")}, {"a", exact("2")}}});
  // The entry is passed by value, so the list sorts its own copy and `unsorted` keeps the order z,
  // a.
  ASSERT_FALSE(list.AddRestriction(unsorted));
  ASSERT_EQ(list.restrictions().size(), 1u);
  EXPECT_EQ(list.restrictions()[0].Selector.Tags[0].Key, "a");
  // Sorting matters for the walk: the series below is covered only if the tags were sorted.
  EXPECT_FALSE(list.Authorize("db", "m", {{"a", "2"}, {"z", "1"}}, Read));

  ACE twice = entry(Selector{nullptr, nullptr, {{"host", exact("a")}, {"host", exact("b")}}});
  // The repeated key is found before the append, which is why the list still holds one restriction
  // and no grant afterwards.
  EXPECT_TRUE(list.AddRestriction(twice).is(ErrDuplicateTags));
  EXPECT_TRUE(list.AddGrant(twice).is(ErrDuplicateTags));
  EXPECT_EQ(list.restrictions().size(), 1u);
  EXPECT_TRUE(list.grants().empty());
}

TEST(ACL, RestrictionsCloseAndGrantsReopen) {
  ACL list(MatchContext{"alice", {}});
  // This closes reads of the whole secret database; the grant after it reopens just the
  // measurement open. Writes stay allowed because the restriction names only read.
  ASSERT_FALSE(list.AddRestriction(entry(Selector{exact("secret"), nullptr, {}}, {"read"})));
  ASSERT_FALSE(list.AddGrant(entry(Selector{exact("secret"), exact("open"), {}}, {"read"})));
  // Grants for a permission that no restriction closes change nothing.
  ASSERT_FALSE(list.AddGrant(entry(Selector{exact("public"), nullptr, {}}, {"write"})));

  struct Case {
    std::string_view name, db, measurement;
    Permission permission;
    bool want;
  } cases[] = {
      {"restricted read", "secret", "cpu", Read, false},
      {"restricted read reopened by grant", "secret", "open", Read, true},
      {"write not restricted", "secret", "cpu", Write, true},
      {"uncovered database", "public", "cpu", Read, true},
  };
  for (const auto& c : cases) EXPECT_EQ(list.Authorize(c.db, c.measurement, {}, c.permission), c.want) << c.name;
}

TEST(ACL, EntryWithoutPermissionsMatchesNothing) {
  ACL list;
  // The empty selector fits every series, so only the missing permissions keep this entry from
  // closing everything. The next restriction has the same selector with both permissions and, with
  // no grants in the list, denies reads and writes.
  ASSERT_FALSE(list.AddRestriction(entry(Selector{}, {})));
  EXPECT_TRUE(list.Authorize("db", "m", {}, Read));
  ASSERT_FALSE(list.AddRestriction(entry(Selector{}, {"read", "write"})));
  EXPECT_FALSE(list.Authorize("db", "m", {}, Read));
  EXPECT_FALSE(list.Authorize("db", "m", {}, Write));
}

TEST(ACL, UnrestrictedIsRecognisedByIdentityOnly) {
  EXPECT_TRUE(unrestricted()->Unrestricted());
  EXPECT_TRUE(unrestricted()->Authorize("db", "m", {}, Read));
  ACL empty;  // same content, different instance
  EXPECT_FALSE(empty.Unrestricted());
  // Here the answer comes from finding no covering restriction, not from the identity shortcut.
  EXPECT_TRUE(empty.Authorize("db", "m", {}, Read));
}

}  // namespace
}  // namespace korvand::meta::acl
