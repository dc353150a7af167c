// The directory lookups against a scripted connection: the escaping, the
// base-DN walk with its code-32 skip, group mapping and the ranged-attribute
// walk that real servers of another make produce for very large groups.
#include <gtest/gtest.h>

#include "meta/errors.h"
#include "meta/ldap/directory.h"

namespace korvand::meta::ldap {
namespace {

using Strings = std::vector<std::string>;

// Answers searches from a script keyed by base DN (and, when set, by the one
// requested attribute), recording every request.
class ScriptedConn final : public Conn {
 public:
  // When `err` is set it wins and the entries are ignored; a default Answer is a successful search
  // that found nothing.
  struct Answer {
    std::vector<Entry> entries;
    Error err;
  };
  std::map<std::string, Answer> byBase;       // base DN -> answer
  // Consulted before byBase, and just for requests that name a single attribute. This lets each
  // step of the ranged walk get its own answer although all steps share one base DN.
  std::map<std::string, Answer> byAttribute;  // requested attribute -> answer (ranged walk)
  std::vector<SearchRequest> requests;
  std::vector<uint32_t> pageSizes;

  Error Bind(std::string_view, std::string_view) override { return {}; }
  Result<std::vector<Entry>> Search(const SearchRequest& request) override {
    // Recorded before an answer is chosen, so searches that fail are counted too.
    requests.push_back(request);
    if (request.Attributes.size() == 1) {
      auto it = byAttribute.find(request.Attributes[0]);
      if (it != byAttribute.end()) return answer(it->second);
    }
    auto it = byBase.find(request.BaseDN);
    // A base without a script succeeds with no entries. A test that needs a missing base has to
    // script ErrNoSuchObject for it.
    if (it == byBase.end()) return std::vector<Entry>{};
    return answer(it->second);
  }
  Result<std::vector<Entry>> SearchWithPaging(const SearchRequest& request, uint32_t pageSize) override {
    // A paged search shows up in both lists, because it goes on through Search; pageSizes alone
    // tells that paging was used.
    pageSizes.push_back(pageSize);
    return Search(request);
  }

 private:
  static Result<std::vector<Entry>> answer(const Answer& a) {
    if (a.err) return fail(a.err);
    return a.entries;
  }
};

// Two bases for users and two for groups make it visible whether a walk goes on or stops. Admin
// groups and mappings stay empty, so group tests must add their own or ldapFindGroups returns
// without searching.
LDAPServerConfig server() {
  LDAPServerConfig s;
  s.SearchBaseDNs = {"ou=one", "ou=two"};
  s.SearchFilter = "(uid=%s)";
  s.GroupSearchBaseDNs = {"ou=g1", "ou=g2"};
  s.GroupMembershipSearchFilter = "(member=%s)";
  s.GroupAttribute = "cn";
  s.GroupSearchFilter = "(cn=%s)";
  s.GroupMemberAttribute = "member";
  return s;
}

Entry group(std::string cn) { return Entry{"cn=" + cn, {{"cn", {cn}}}}; }

// ---- escaping ----

TEST(Filter, EscapesExactlyTheSpecialBytes) {
  EXPECT_EQ(escapeFilter("plain-name_1.x"), "plain-name_1.x");
  // Unescaped, this value would close the condition it is put into and open another; escaped, it
  // remains plain text to compare with.
  EXPECT_EQ(escapeFilter("*)(uid=*"), "\\2a\\29\\28uid=\\2a");
  EXPECT_EQ(escapeFilter("a\\b"), "a\\5cb");
  // The explicit length keeps the zero byte and what follows it; building the string from the
  // literal alone would stop after "a".
  EXPECT_EQ(escapeFilter(std::string("a\0b", 3)), "a\\00b");
  EXPECT_EQ(escapeFilter("\xc3\xa9"), "\\c3\\a9");
  EXPECT_EQ(escapeFilter("&|!=<>~"), "&|!=<>~");
}

TEST(Filter, FillsEveryPlaceholder) {
  EXPECT_EQ(buildFilter("(uid=%s)", "a*"), "(uid=a\\2a)");
  EXPECT_EQ(buildFilter("(|(uid=%s)(mail=%s))", "x"), "(|(uid=x)(mail=x))");
  EXPECT_EQ(buildFilter("(objectClass=person)", "x"), "(objectClass=person)");
  // Neither "%d" nor the "%" before the closing parenthesis is a placeholder, so the template
  // comes back unchanged.
  EXPECT_EQ(buildFilter("(uid=%d%)", "x"), "(uid=%d%)");
}

// ---- user DN ----

TEST(FindUserDN, SkipsMissingBaseDNAndFindsUnderTheNext) {
  ScriptedConn conn;
  conn.byBase["ou=one"] = {{}, ErrNoSuchObject};
  conn.byBase["ou=two"] = {{Entry{"uid=a,ou=two", {}}}, {}};
  auto dn = ldapFindUserDN(server(), conn, "a)(x");
  ASSERT_TRUE(dn) << dn.error().text();
  EXPECT_EQ(*dn, "uid=a,ou=two");
  // The missing first base costs one request and the walk still reaches the second.
  ASSERT_EQ(conn.requests.size(), 2u);
  EXPECT_EQ(conn.requests[0].Filter, "(uid=a\\29\\28x)");
  EXPECT_EQ(conn.requests[0].SizeLimit, 1);
  EXPECT_EQ(conn.requests[0].TimeLimitSeconds, 5);
  EXPECT_TRUE(conn.requests[0].Attributes.empty());
}

TEST(FindUserDN, OtherErrorsStopTheWalk) {
  ScriptedConn conn;
  conn.byBase["ou=one"] = {{}, Error::message("ldap: result code 4 (Size limit exceeded)")};
  // The second base would give a match, so a walk that wrongly carried on after the error would
  // return a DN and fail the test.
  conn.byBase["ou=two"] = {{Entry{"uid=a,ou=two", {}}}, {}};
  EXPECT_EQ(ldapFindUserDN(server(), conn, "a").error().text(), "ldap: result code 4 (Size limit exceeded)");
  EXPECT_EQ(conn.requests.size(), 1u);
}

TEST(FindUserDN, NobodyIsUserNotFound) {
  ScriptedConn conn;
  // Both bases answer successfully with nothing, which is reported as an unknown user and not as a
  // directory error.
  EXPECT_TRUE(ldapFindUserDN(server(), conn, "a").error().is(ErrUserNotFound));
}

// ---- groups ----

TEST(FindGroups, NoMappingsAndNoAdminGroupsSearchNothing) {
  ScriptedConn conn;
  auto roles = ldapFindGroups(server(), conn, "uid=a");
  ASSERT_TRUE(roles);
  EXPECT_TRUE(roles->Roles.empty());
  EXPECT_FALSE(roles->IsAdmin);
  EXPECT_TRUE(conn.requests.empty());
}

TEST(FindGroups, MapsGroupsToSortedRolesAndAdmin) {
  LDAPServerConfig s = server();
  // Just the lowercase spelling matches the group found below; one match in the list is enough for
  // the administrator flag.
  s.AdminGroups = {"Admins", "admins"};
  // Two groups map to "zeta", so that role is expected twice after sorting, while the mapping for
  // a group the user is not in adds nothing.
  s.GroupMappings = {{"devs", "zeta"}, {"ops", "alpha"}, {"ops2", "zeta"}, {"absent", "never"}};
  ScriptedConn conn;
  conn.byBase["ou=g1"] = {{}, ErrNoSuchObject};
  conn.byBase["ou=g2"] = {{group("devs"), group("ops"), group("ops2"), group("admins")}, {}};
  auto roles = ldapFindGroups(s, conn, "uid=a*");
  ASSERT_TRUE(roles) << roles.error().text();
  EXPECT_EQ(roles->Roles, (Strings{"alpha", "zeta", "zeta"}));
  EXPECT_TRUE(roles->IsAdmin);
  // Index 1 is the search under the second base. The asterisk in the user DN is escaped just as
  // one in a user name would be.
  EXPECT_EQ(conn.requests[1].Filter, "(member=uid=a\\2a)");
  EXPECT_EQ(conn.requests[1].Attributes, Strings{"cn"});
}

TEST(FindGroups, AttributeNamesAreCaseSensitive) {
  LDAPServerConfig s = server();
  s.AdminGroups = {""};  // an entry lacking the attribute counts as the empty name
  s.GroupMappings = {{"devs", "dev"}};
  ScriptedConn conn;
  conn.byBase["ou=g1"] = {{Entry{"cn=devs", {{"CN", {"devs"}}}}}, {}};
  auto roles = ldapFindGroups(s, conn, "uid=a");
  ASSERT_TRUE(roles);
  EXPECT_TRUE(roles->Roles.empty());
  EXPECT_TRUE(roles->IsAdmin);
}

TEST(FindGroups, NoGroupWithAdminGroupsConfigured) {
  LDAPServerConfig s = server();
  s.AdminGroups = {"admins"};
  ScriptedConn conn;
  auto roles = ldapFindGroups(s, conn, "uid=a");
  ASSERT_TRUE(roles);
  EXPECT_FALSE(roles->IsAdmin);
  EXPECT_TRUE(roles->Roles.empty());
}

TEST(FindGroups, SearchErrorIsReturned) {
  LDAPServerConfig s = server();
  s.AdminGroups = {"admins"};
  ScriptedConn conn;
  conn.byBase["ou=g1"] = {{}, Error::message("boom")};
  EXPECT_EQ(ldapFindGroups(s, conn, "uid=a").error().text(), "boom");
}

// ---- group members ----

TEST(GroupMembers, WholeAttributeEmptyGroupAndMissingGroup) {
  ScriptedConn conn;
  conn.byBase["ou=g1"] = {{Entry{"cn=devs", {{"member", {"uid=a", "uid=b"}}}}}, {}};
  // A default stop token can never be asked to stop, so cancellation plays no part in this call.
  auto members = ldapGroupMembers({}, conn, server(), "devs");
  ASSERT_TRUE(members);
  EXPECT_EQ(*members, (Strings{"uid=a", "uid=b"}));
  EXPECT_EQ(conn.pageSizes, std::vector<uint32_t>{1024});
  EXPECT_EQ(conn.requests[0].Filter, "(cn=devs)");
  EXPECT_EQ(conn.requests[0].Attributes, Strings{"member"});

  ScriptedConn empty;
  // The group exists but carries no attributes at all, which is different from a base that returns
  // no entry.
  empty.byBase["ou=g1"] = {{Entry{"cn=devs", {}}}, {}};
  members = ldapGroupMembers({}, empty, server(), "devs");
  ASSERT_TRUE(members);
  EXPECT_TRUE(members->empty());
  EXPECT_EQ(empty.requests.size(), 2u);  // the attribute-less entry moves on to the next base DN
}

TEST(GroupMembers, DifferentlyCasedMemberAttributeIsIgnored) {
  ScriptedConn conn;
  conn.byBase["ou=g1"] = {{Entry{"cn=devs", {{"Member", {"uid=a"}}}}}, {}};
  auto members = ldapGroupMembers({}, conn, server(), "devs");
  ASSERT_TRUE(members);
  EXPECT_TRUE(members->empty());
}

TEST(GroupMembers, WalksTheRangesUntilTheLastPage) {
  ScriptedConn conn;
  // The end of the first range sets the page size: 0-1 means two values a page, so the walk must
  // ask for 2-3 and then 4-5. The "cn" attribute in front shows that the ranged name need not come
  // first.
  conn.byBase["ou=g1"] = {{Entry{"cn=big", {{"cn", {"big"}}, {"member;range=0-1", {"m0", "m1"}}}}}, {}};
  conn.byAttribute["member;range=2-3"] = {{Entry{"cn=big", {{"member;range=2-3", {"m2", "m3"}}}}}, {}};
  // The request names 4-5 but the answer is labelled 4-*, which ends the walk with a single value
  // in the last part.
  conn.byAttribute["member;range=4-5"] = {{Entry{"cn=big", {{"member;range=4-*", {"m4"}}}}}, {}};
  auto members = ldapGroupMembers({}, conn, server(), "big");
  ASSERT_TRUE(members) << members.error().text();
  EXPECT_EQ(*members, (Strings{"m0", "m1", "m2", "m3", "m4"}));
  // One paged search for the group and two plain ones for the remaining ranges; the lines below
  // check that the walk keeps the base and filter under which the group was found.
  ASSERT_EQ(conn.requests.size(), 3u);
  EXPECT_EQ(conn.requests[1].BaseDN, "ou=g1");
  EXPECT_EQ(conn.requests[1].Filter, "(cn=big)");
  EXPECT_EQ(conn.requests[1].SizeLimit, 1);
}

TEST(GroupMembers, RangeRequestsFollowThePageSize) {
  ScriptedConn conn;
  conn.byAttribute["member;range=1500-2999"] = {{Entry{"g", {{"member;range=1500-2999", {"b"}}}}}, {}};
  conn.byAttribute["member;range=3000-4499"] = {{Entry{"g", {{"member;range=3000-*", {"c"}}}}}, {}};
  // The members passed in are the first page and stay at the front of the result. Page size comes
  // from the name's 0-1499, not from how many members are passed, here one.
  auto members = adGroupMembers({}, conn, "member;range=0-1499", "ou=g", "(cn=g)", {"a"});
  ASSERT_TRUE(members) << members.error().text();
  EXPECT_EQ(*members, (Strings{"a", "b", "c"}));
}

TEST(GroupMembers, EntryWithoutRangedAttributeMovesToTheNextRange) {
  ScriptedConn conn;
  conn.byAttribute["member;range=2-3"] = {{Entry{"g", {{"cn", {"g"}}}}}, {}};
  conn.byAttribute["member;range=4-5"] = {{Entry{"g", {{"member;range=4-*", {"z"}}}}}, {}};
  auto members = adGroupMembers({}, conn, "member;range=0-1", "ou=g", "(cn=g)", {});
  ASSERT_TRUE(members);
  EXPECT_EQ(*members, Strings{"z"});
}

TEST(GroupMembers, RangeWalkErrors) {
  struct Case {
    const char* name;
    std::string first;
    // The answer to the request for 2-3, the first one the walk sends. The first two cases fail on
    // the attribute name itself, before any request, so theirs is never used.
    ScriptedConn::Answer next;
    std::string want;
  } cases[] = {
      {"not parseable", "member", {}, "adGroupMembers: initialAttribute \"member\" was not parseable"},
      {"first page is the last", "member;range=0-*", {}, "adGroupMembers: failed to parse page size \"*\""},
      {"no result", "member;range=0-1", {}, "adGroupMembers: no result returned for attribute \"member;range=2-3\""},
      {"wrong end", "member;range=0-1", {{Entry{"g", {{"member;range=2-7", {"x"}}}}}, {}},
       "adGroupMembers: expected range end \"3\" but got \"7\""},
      {"code 32 too", "member;range=0-1", {{}, ErrNoSuchObject}, ErrNoSuchObject.text()},
  };
  for (const Case& c : cases) {
    ScriptedConn conn;
    conn.byAttribute["member;range=2-3"] = c.next;
    if (!c.next.err && c.next.entries.empty()) conn.byBase.clear();
    auto members = adGroupMembers({}, conn, c.first, "ou=none", "(cn=g)", {});
    ASSERT_FALSE(members) << c.name;
    // The last case expects the missing-object error unchanged: a base that vanishes during the
    // walk is a failure here, though the lookups that go through a list of bases skip it.
    EXPECT_EQ(members.error().text(), c.want) << c.name;
  }
}

TEST(GroupMembers, CancelledWalkStops) {
  ScriptedConn conn;
  std::stop_source source;
  // Requested before the call, so the check at the top of the loop ends the walk before its first
  // search, which the empty request list confirms.
  source.request_stop();
  auto members = adGroupMembers(source.get_token(), conn, "member;range=0-1", "ou=g", "(cn=g)", {});
  ASSERT_FALSE(members);
  EXPECT_TRUE(members.error().is(ErrCanceled));
  EXPECT_TRUE(conn.requests.empty());
}

}  // namespace
}  // namespace korvand::meta::ldap
