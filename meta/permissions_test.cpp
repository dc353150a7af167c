/*
 * Checks permission values from their text and JSON forms up to scoped sets and the records a
 * snapshot stores. The tests share no state and build their own values, so their order does not
 * matter. Sets are filled through Add and Delete and mostly read back as whole vectors, so order
 * is compared along with membership. The last test sends a scoped set through marshalPermissions
 * and back through unmarshalPermissions, where a resource with an empty set is lost on the way.
 */
#include "meta/permissions.h"

#include <gtest/gtest.h>

#include "meta/data_codec.h"
#include "services/meta/data.h"

namespace korvand::meta {
namespace {

using korvanql::Privilege;

// ---- Text forms ----

TEST(PermissionText, EveryNamedValueRoundTrips) {
  // The numbers are written out instead of using the constants, so renumbering a constant shows up
  // here as a failure.
  const std::pair<Permission, std::string_view> names[] = {
      {0, "NoPermissions"},      {1, "ViewAdmin"},     {2, "ViewOskavir"},           {3, "CreateDatabase"},
      {4, "CreateUserAndRole"},  {5, "AddRemoveNode"}, {6, "DropDatabase"},          {7, "DropData"},
      {8, "ReadData"},           {9, "WriteData"},     {10, "Rebalance"},            {11, "ManageShard"},
      {12, "ManageContinuousQuery"}, {13, "ManageQuery"}, {14, "ManageSubscription"}, {15, "Monitor"},
      {16, "CopyShard"},         {17, "ZeltraneAPI"},  {18, "ZeltraneConfigAPI"},
  };
  for (auto [value, text] : names) {
    EXPECT_EQ(PermissionString(value), text);
    auto parsed = ParsePermission(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, value);
  }
  // Just below, just above and well above the named range. The text form loses such values: 42
  // prints as "NoPermissions", which parses back to 0.
  for (Permission unknown : {Permission{-1}, Permission{19}, Permission{42}}) {
    EXPECT_EQ(PermissionString(unknown), "NoPermissions") << unknown;
  }
}

TEST(PermissionText, ParsingIsExact) {
  // Wrong case, a space on either side, a number as text, and nothing at all: no trimming or
  // folding may rescue them.
  for (std::string_view text : {"readdata", " ReadData", "ReadData ", "8", ""}) {
    auto parsed = ParsePermission(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text(), fmt::format("invalid permission: {}", text));
  }
}

TEST(PermissionJSON, QuotedTextsAndNumbers) {
  struct Case {
    std::string data;
    Permission stored;
    std::string error;
  };
  const Case cases[] = {
      {R"("ReadData")", 8, ""},
      {"8", 8, ""},
      {"42", 42, ""},
      {"-3", -3, ""},
      {R"("8")", NoPermissions, "invalid permission: 8"},
      {R"("Read\u0044ata")", 8, ""},
      {"null", 99, R"(cannot unmarshal "null" into Permission value)"},
      {"true", 99, R"(cannot unmarshal "true" into Permission value)"},
      {"1.5", 99, R"(cannot unmarshal "1.5" into Permission value)"},
      {"99999999999999999999", 99, R"(cannot unmarshal "99999999999999999999" into Permission value)"},
      // Quoted as %q quotes: control bytes by letter, invalid UTF-8 as \x.
      {"{}\a", 99, R"(cannot unmarshal "{}\a" into Permission value)"},
      {"\xff\"", 99, R"(cannot unmarshal "\xff\"" into Permission value)"},
  };
  for (const Case& c : cases) {
    // 99 is neither a named value nor a result of any row, so finding it afterwards proves that
    // nothing was stored.
    Permission p = 99;
    Error err = UnmarshalPermissionJSON(c.data, p);
    EXPECT_EQ(std::string(err.text()), c.error) << c.data;
    EXPECT_EQ(p, c.stored) << c.data;
  }
}

TEST(ParsePrivilege, MapsEachPrivilege) {
  // The result is one element holding 0, not an empty list.
  EXPECT_EQ(ParsePrivilege(Privilege::NoPrivileges).value(), std::vector<Permission>{NoPermissions});
  EXPECT_EQ(ParsePrivilege(Privilege::ReadPrivilege).value(), std::vector<Permission>{ReadDataPermission});
  EXPECT_EQ(ParsePrivilege(Privilege::WritePrivilege).value(), std::vector<Permission>{WriteDataPermission});
  EXPECT_EQ(ParsePrivilege(Privilege::AllPrivileges).value(),
            (std::vector<Permission>{ReadDataPermission, WriteDataPermission}));
  // 4 lies outside the four privileges mapped above, so it takes the error path, which reports the
  // number.
  EXPECT_EQ(ParsePrivilege(static_cast<Privilege>(4)).error().text(), "invalid KorvanQL value: 4");
}

// ---- Sets and scoped permissions ----

TEST(PermissionsSet, StaysAscendingWithoutRepeats) {
  // Given in descending order, to show that the constructor sorts.
  PermissionsSet set{9, 1};
  set.Add(5);
  EXPECT_EQ(set.values(), (std::vector<Permission>{1, 5, 9}));
  // Adding a value already there and deleting one that is not must both change nothing.
  set.Add(9);
  set.Delete(7);
  EXPECT_EQ(set.values(), (std::vector<Permission>{1, 5, 9}));
  PermissionsSet copy = set.Clone();
  copy.Delete(5);
  EXPECT_TRUE(set.Contains(5));
  EXPECT_FALSE(copy.Contains(5));
  EXPECT_TRUE(set.Less(0, 1));
}

TEST(ScopedPermissions, AddDeleteAndContains) {
  ScopedPermissions sp;
  sp.Add("db", {});
  EXPECT_TRUE(sp.empty());
  sp.Add("", {ReadDataPermission});
  sp.Add("db", {WriteDataPermission});
  EXPECT_TRUE(sp.Contains("db", ReadDataPermission));   // through the cluster scope
  // "other" has no entry of its own; the answer comes from the cluster scope alone.
  EXPECT_TRUE(sp.Contains("other", ReadDataPermission));
  EXPECT_FALSE(sp.Contains("", WriteDataPermission));   // the cluster scope only itself
  sp.Delete("db", {WriteDataPermission});
  ASSERT_NE(sp.find("db"), nullptr);                    // stays with an empty set
  EXPECT_TRUE(sp.find("db")->empty());
  // Deleting from an unknown resource must not create an empty entry for it.
  sp.Delete("absent", {ReadDataPermission});
  EXPECT_EQ(sp.find("absent"), nullptr);
}

TEST(ScopedPermissions, Matches) {
  ScopedPermissions admin;
  AddAdminPermissions(admin);
  ScopedPermissions more = admin;
  more.Add("", {AddRemoveNodePermission});
  // Sets are compared for equality, not inclusion: 14 cluster permissions do not match 13, even
  // though they contain them all.
  EXPECT_FALSE(more.Matches(admin));
  ScopedPermissions withDatabases = admin;
  withDatabases.Add("db", {ReadDataPermission});
  // Resources that only the left side has are ignored, so the extra "db" does no harm, and an
  // empty argument matches anything.
  EXPECT_TRUE(withDatabases.Matches(admin));
  EXPECT_TRUE(withDatabases.Matches(ScopedPermissions()));
  ScopedPermissions emptySet;
  emptySet.Add("db", {ReadDataPermission});
  emptySet.Delete("db", {ReadDataPermission});
  EXPECT_FALSE(admin.Matches(emptySet));  // the resource must be present
  EXPECT_TRUE(emptySet.Matches(emptySet));
}

TEST(ScopedPermissions, AdministratorSet) {
  ScopedPermissions sp;
  sp.Add("", {CopyShardPermission});
  AddAdminPermissions(sp);
  // The 13 administrator permissions join the CopyShard value already there instead of replacing
  // it. 5, 10, 17 and 18 stay out.
  EXPECT_EQ(sp.find("")->Len(), 14u);
  EXPECT_EQ(sp.find("")->values(),
            (std::vector<Permission>{1, 2, 3, 4, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16}));
}

TEST(ScopedPermissions, QueryLanguagePrivileges) {
  std::vector<services::meta::DatabaseInfo> databases(2);
  databases[0].Name = "a";
  databases[1].Name = "b";
  ScopedPermissions sp;
  sp.Add("", {ReadDataPermission});
  sp.Add("a", {WriteDataPermission});
  // "a" combines its own write with the cluster's read and gets both; "b" has only the cluster's
  // read.
  EXPECT_EQ(sp.toOSSPrivileges(databases),
            (std::map<std::string, Privilege>{{"a", Privilege::AllPrivileges}, {"b", Privilege::ReadPrivilege}}));
  // The lookup needs no database list: "zz" is neither listed nor an entry, and still gets the
  // cluster's read.
  EXPECT_EQ(sp.ossPrivilege("zz"), Privilege::ReadPrivilege);
  EXPECT_EQ(sp.ossPrivilege("a"), Privilege::AllPrivileges);

  ScopedPermissions other;
  other.Add("c", {ManageQueryPermission});
  // Without read or write at the cluster scope, the listed "a" and "b" are left out. "c" is not
  // listed but appears through its own entry, with no privileges because ManageQuery is neither
  // read nor write.
  EXPECT_EQ(other.toOSSPrivileges(databases), (std::map<std::string, Privilege>{{"c", Privilege::NoPrivileges}}));
  EXPECT_EQ(other.ossPrivilege(""), Privilege::NoPrivileges);
}

// ---- Snapshot records ----

TEST(ScopedPermissionRecords, EmptySetsAreWrittenAndDroppedOnReading) {
  ScopedPermissions sp;
  sp.Add("", {18, 1});
  sp.Add("db", {ReadDataPermission});
  sp.Delete("db", {ReadDataPermission});
  ScopedPermissionRecords records;
  marshalPermissions(sp, records);
  ASSERT_EQ(records.size(), 2);
  // Records follow the map's order, in which the empty name sorts before "db".
  EXPECT_EQ(records[0].resource(), "");
  // The cluster's empty name is set explicitly, not left out of the record.
  EXPECT_TRUE(records[0].has_resource());
  EXPECT_EQ(std::vector<int>(records[0].permissions().begin(), records[0].permissions().end()),
            (std::vector<int>{1, 18}));
  EXPECT_EQ(records[1].permissions_size(), 0);

  ScopedPermissions back;
  unmarshalPermissions(records, back);
  EXPECT_EQ(back.find("db"), nullptr);
  EXPECT_EQ(back.find("")->values(), (std::vector<Permission>{1, 18}));

  // A negative value must keep its sign when widened to 64 bits; if the 32 bits were taken as
  // unsigned, -2 would come back as 4294967294.
  pinternal::ScopedPermission negative;
  negative.add_permissions(-2);  // no resource: the cluster scope
  records.Clear();
  *records.Add() = negative;
  ScopedPermissions widened;
  unmarshalPermissions(records, widened);
  EXPECT_EQ(widened.find("")->values(), std::vector<Permission>{-2});
}

}  // namespace
}  // namespace korvand::meta
