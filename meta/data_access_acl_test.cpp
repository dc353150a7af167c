// Access lists built from a state, and the answers of the user record.
#include <barrier>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "meta/data.h"
#include "models/tags.h"

namespace korvand::meta {
namespace {

Selector sel(Match db, Match m = {}, Tags tags = {}) { return Selector{std::move(db), std::move(m), std::move(tags)}; }

// A state with users alice (member of role "ops"), bob (no roles) and root
// (administrator); callers add the rules.
Data baseState() {
  Data d;
  EXPECT_FALSE(d.CreateUser("alice", "h"));
  EXPECT_FALSE(d.CreateUser("bob", "h"));
  ScopedPermissions admin;
  AddAdminPermissions(admin);
  EXPECT_FALSE(d.CreateUser("root", "h", admin));
  EXPECT_FALSE(d.CreateRole("ops"));
  EXPECT_FALSE(d.CreateRole("dev"));
  EXPECT_FALSE(d.AddRoleUsers("ops", std::vector<std::string>{"alice"}));
  return d;
}

TEST(UserACL, NoRestrictionsOrAdministratorGetTheSharedOpenList) {
  Data d = baseState();
  ASSERT_FALSE(d.CreateGrant(Grant{0, sel({"exact", "db"}), {"read"}, {}, {{"bob"}}}));
  EXPECT_EQ(d.UserACL("bob"), acl::unrestricted());
  EXPECT_EQ(d.UserACL("nobody"), acl::unrestricted());
  const UserInfo* bob = d.User("bob");
  EXPECT_TRUE(bob->IsOpen());
  EXPECT_TRUE(bob->AuthorizeUnrestricted());

  ASSERT_FALSE(d.CreateRestriction(Restriction{0, sel({"exact", "db"}), {"read"}}));
  EXPECT_EQ(d.UserACL("root"), acl::unrestricted());
  EXPECT_NE(d.UserACL("bob"), acl::unrestricted());
  // The record's list was built before the restriction: it is dropped, and
  // the next look-up builds the record's list against the rules as they are.
  EXPECT_FALSE(d.User("bob")->IsOpen());
}

TEST(UserACL, ContextHoldsTheUsersRolesAscending) {
  Data d = baseState();
  ASSERT_FALSE(d.AddRoleUsers("dev", std::vector<std::string>{"alice"}));
  ASSERT_FALSE(d.CreateRestriction(Restriction{0, sel({}), {"read"}}));
  auto list = d.UserACL("alice");
  EXPECT_EQ(list->context().User, "alice");
  EXPECT_EQ(list->context().Roles, (std::vector<std::string>{"dev", "ops"}));
}

TEST(UserACL, RestrictionAndGrantCombinations) {
  Data d = baseState();
  // Reads of "secret" are protected; "secret"."open" reopened for role ops;
  // host=web* of "secret" reopened for bob by name.
  ASSERT_FALSE(d.CreateRestriction(Restriction{0, sel({"exact", "secret"}), {"read"}}));
  ASSERT_FALSE(d.CreateRestriction(Restriction{0, sel({"prefix", "arch"}), {"read", "write"}}));
  ASSERT_FALSE(d.CreateGrant(Grant{0, sel({"exact", "secret"}, {"exact", "open"}), {"read"}, newFGARoles(std::vector<std::string>{"ops"}), {}}));
  ASSERT_FALSE(d.CreateGrant(Grant{0, sel({"exact", "secret"}, {}, {{"host", "prefix", "web"}}), {"read"}, {}, {{"bob"}}}));
  // A grant naming alice by name and by role is added once.
  ASSERT_FALSE(d.CreateGrant(Grant{0, sel({"prefix", "archive"}), {"write"}, newFGARoles(std::vector<std::string>{"ops"}), {{"alice"}}}));
  EXPECT_EQ(d.UserACL("alice")->grants().size(), 2u);
  EXPECT_EQ(d.UserACL("bob")->grants().size(), 1u);

  struct Case {
    std::string_view name, user, db, measurement;
    models::Tags tags;
    acl::Permission permission;
    bool want;
  } cases[] = {
      {"restricted read, no grant", "bob", "secret", "cpu", {}, acl::Read, false},
      {"restricted read, write stays open", "bob", "secret", "cpu", {}, acl::Write, true},
      {"uncovered database, no grant needed", "bob", "public", "cpu", {}, acl::Read, true},
      {"grant through role", "alice", "secret", "open", {}, acl::Read, true},
      {"grant for another role's members", "bob", "secret", "open", {}, acl::Read, false},
      {"grant by name with tag prefix", "bob", "secret", "cpu", {{"host", "web7"}}, acl::Read, true},
      {"grant tag value does not match", "bob", "secret", "cpu", {{"host", "db1"}}, acl::Read, false},
      {"grant tag key missing from series", "bob", "secret", "cpu", {{"region", "eu"}}, acl::Read, false},
      {"by-name grant does not serve others", "alice", "secret", "cpu", {{"host", "web7"}}, acl::Read, false},
      {"write grant does not open reads", "alice", "archive1", "m", {}, acl::Read, false},
      {"write grant opens writes", "alice", "archive1", "m", {}, acl::Write, true},
      {"a name that is no user", "ghost", "secret", "open", {}, acl::Read, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.UserACL(c.user)->Authorize(c.db, c.measurement, c.tags, c.permission), c.want) << c.name;
  }
}

TEST(UserACL, UnknownKindsOpenNothingAndCloseEverythingTheyCover) {
  Data d = baseState();
  // The restriction's measurement condition cannot be evaluated: it covers every measurement of "db".
  ASSERT_FALSE(d.CreateRestriction(Restriction{0, sel({"exact", "db"}, {"dynamic", "{{user}}"}), {"read"}}));
  // The grant's tag condition cannot be evaluated: it opens nothing.
  ASSERT_FALSE(d.CreateGrant(Grant{0, sel({"exact", "db"}, {}, {{"host", "weird", "a"}}), {"read"}, {}, {{"bob"}}}));
  auto bob = d.UserACL("bob");
  EXPECT_FALSE(bob->Authorize("db", "anything", {{"host", "a"}}, acl::Read));
  EXPECT_TRUE(bob->Authorize("other", "anything", {}, acl::Read));

  // An empty tag kind in a restriction covers every value of that key.
  Data e = baseState();
  ASSERT_FALSE(e.CreateRestriction(Restriction{0, sel({}, {}, {{"host", "", ""}}), {"write"}}));
  EXPECT_FALSE(e.UserACL("bob")->Authorize("db", "m", {{"host", "x"}}, acl::Write));
  EXPECT_TRUE(e.UserACL("bob")->Authorize("db", "m", {{"zone", "x"}}, acl::Write));
}

TEST(UserACL, RepeatedTagKeysFromADecodedState) {
  Data d = baseState();
  // Only a decoded or imported state holds such rules; put them in directly.
  Tags twice{{"host", "exact", "a"}, {"host", "exact", "b"}};
  d.Restrictions.push_back(Restriction{1, sel({"exact", "db"}, {}, twice), {"read"}});
  d.Grants.push_back(Grant{1, sel({"exact", "db"}), {"read"}, {}, {{"alice"}}});
  d.Grants.push_back(Grant{2, sel({"exact", "other"}, {}, twice), {"read"}, {}, {{"bob"}}});
  auto bob = d.UserACL("bob");
  EXPECT_TRUE(bob->grants().empty());  // the grant is left out
  ASSERT_EQ(bob->restrictions().size(), 1u);  // the restriction still protects
  EXPECT_FALSE(bob->Authorize("db", "m", {{"host", "a"}}, acl::Read));
  EXPECT_FALSE(bob->Authorize("db", "m", {{"host", "b"}}, acl::Read));
  EXPECT_TRUE(bob->Authorize("db", "m", {{"zone", "a"}}, acl::Read));
  EXPECT_TRUE(d.UserACL("alice")->Authorize("db", "m", {{"host", "a"}}, acl::Read));
}

TEST(UserRecord, AnswersOnlyOnceItsListIsBuilt) {
  Data d = baseState();
  ASSERT_FALSE(d.CreateRestriction(Restriction{0, sel({"exact", "db"}), {"write"}}));
  const UserInfo& raw = d.Users[d.user("bob").first];  // reached without User()
  EXPECT_FALSE(raw.AuthorizeSeriesRead("public", "m", {}));
  EXPECT_FALSE(raw.IsOpen());
  EXPECT_FALSE(raw.AuthorizeUnrestricted());

  const UserInfo* bob = d.User("bob");
  EXPECT_EQ(bob, &raw);
  EXPECT_TRUE(bob->AuthorizeSeriesRead("db", "m", {}));
  EXPECT_FALSE(bob->AuthorizeSeriesWrite("db", "m", {}));
  EXPECT_TRUE(bob->AuthorizeSeriesWrite("public", "m", {}));
  EXPECT_FALSE(bob->IsOpen());
  EXPECT_EQ(bob->ID(), "bob");
  const query::FineAuthorizer& fine = *bob;
  EXPECT_FALSE(fine.AuthorizeSeriesWrite("db", "m", {}));

  // A copy of the state starts without lists.
  Data copy = d.Clone();
  EXPECT_FALSE(copy.Users[copy.user("bob").first].AuthorizeSeriesRead("db", "m", {}));
  EXPECT_TRUE(copy.User("bob")->AuthorizeSeriesRead("db", "m", {}));
}

// A copy shares the records of the users it leaves alone, built lists and
// all; a change of the rules gives it records of its own, never the source's.
TEST(UserRecord, CopiesShareUnchangedUsersUntilTheRulesChange) {
  Data d = baseState();
  ASSERT_FALSE(d.CreateRestriction(Restriction{0, sel({"exact", "db"}), {"read"}}));
  const UserInfo* bob = d.User("bob");
  ASSERT_FALSE(bob->IsOpen());

  Data copy = d.Clone();
  ScopedPermissions perms;
  perms.Add("db", {ReadDataPermission});
  ASSERT_FALSE(copy.AddUserPermissions("alice", perms));
  EXPECT_EQ(std::as_const(copy).user("bob").second, bob);
  EXPECT_NE(std::as_const(copy).user("alice").second, std::as_const(d).user("alice").second);
  EXPECT_FALSE(d.User("alice")->Permissions.Contains("db", ReadDataPermission));

  ASSERT_FALSE(copy.DeleteRestriction(1));
  const UserInfo* copied = copy.User("bob");
  EXPECT_NE(copied, bob);
  EXPECT_TRUE(copied->IsOpen());  // built against the copy's rules
  EXPECT_FALSE(bob->IsOpen());
  EXPECT_FALSE(d.User("bob")->IsOpen());
}

// Rules changed in place on a state whose users were looked up: no list
// built before the change may answer after it, in the state or in a copy of
// it, for any kind of rule change.
TEST(UserRecord, ChangingTheRulesInPlaceDropsTheListsBuiltBefore) {
  const Restriction readDB{0, sel({"exact", "db"}), {"read"}};
  const Grant opsReadDB{0, sel({"exact", "db"}), {"read"}, newFGARoles(std::vector<std::string>{"ops"}), {}};
  struct Case {
    const char* name;
    std::function<Error(Data&)> setup, change;
    bool openAfter;
  };
  auto none = [](Data&) { return Error(); };
  auto restricted = [&](Data& d) { return d.CreateRestriction(readDB); };
  const std::vector<Case> cases = {
      {"create restriction", none, restricted, false},
      {"update restriction", restricted,
       [&](Data& d) {
         Restriction r = d.Restrictions.front();
         r.Selector = sel({"exact", "other"});
         return d.UpdateRestriction(r);
       },
       true},
      {"delete restriction", restricted, [&](Data& d) { return d.DeleteRestriction(d.Restrictions.front().ID); }, true},
      {"grant", restricted,
       [&](Data& d) { return d.CreateGrant(Grant{0, sel({"exact", "db"}), {"read"}, {}, {{"bob"}}}); }, true},
      {"role member",
       [&](Data& d) {
         if (Error err = d.CreateGrant(opsReadDB)) return err;
         return d.CreateRestriction(readDB);
       },
       [&](Data& d) { return d.AddRoleUsers("ops", std::vector<std::string>{"bob"}); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data d = baseState();
    ASSERT_FALSE(c.setup(d));
    // Built before the change, on the very state then changed.
    ASSERT_NE(d.User("bob")->AuthorizeSeriesRead("db", "m", {}), c.openAfter);
    ASSERT_FALSE(c.change(d));
    Data copy = d.Clone();
    EXPECT_EQ(copy.User("bob")->AuthorizeSeriesRead("db", "m", {}), c.openAfter);
    EXPECT_EQ(d.User("bob")->AuthorizeSeriesRead("db", "m", {}), c.openAfter);
    Data decoded;
    ASSERT_FALSE(decoded.UnmarshalBinary(d.MarshalBinary().value()));
    EXPECT_EQ(decoded.User("bob")->AuthorizeSeriesRead("db", "m", {}), c.openAfter);
  }
}

TEST(UserRecord, ConcurrentLookupsBuildOnceAndNeverAnswerWrongly) {
  constexpr int kThreads = 64;
  Data d = baseState();
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(d.CreateRestriction(Restriction{0, sel({"exact", "db" + std::to_string(i)}), {"read"}}));
    ASSERT_FALSE(d.CreateGrant(Grant{0, sel({"exact", "db" + std::to_string(i)}), {"read"}, {}, {{"bob"}}}));
  }
  const Data& published = d;
  uint64_t before = userACLBuilds();
  std::barrier start(kThreads);
  std::vector<int> answers(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      const UserInfo* bob = published.User("bob");
      // Granted, unrestricted and restricted series: all right only from the finished list.
      bool right = bob->AuthorizeSeriesRead("db49", "m", {}) && bob->AuthorizeSeriesWrite("db0", "m", {}) &&
                   !bob->IsOpen() && !published.User("alice")->AuthorizeSeriesRead("db0", "m", {});
      answers[t] = right ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(userACLBuilds() - before, 2u);  // bob's list and alice's, once each
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(answers[t], 1) << "thread " << t;
}

// A build that throws must not leave the slot "being built": every later
// lookup would wait for it forever.
TEST(UserRecord, FailedBuildLeavesTheSlotUnbuiltForTheNextCaller) {
  UserACLSlot slot;
  EXPECT_THROW(buildACLOnce(slot, []() -> acl::ACLPtr { throw std::runtime_error("compile"); }),
               std::runtime_error);
  ASSERT_EQ(slot.state.load(), UserACLSlot::kNotBuilt);
  buildACLOnce(slot, [] { return acl::unrestricted(); });
  ASSERT_NE(slot.built(), nullptr);
  EXPECT_TRUE(slot.built()->Unrestricted());
}

TEST(UserRecord, WaiterBuildsItselfWhenTheBuildItWaitedForFails) {
  UserACLSlot slot;
  std::promise<void> building, fail;
  std::thread first([&] {
    EXPECT_THROW(buildACLOnce(slot,
                              [&]() -> acl::ACLPtr {
                                building.set_value();
                                fail.get_future().wait();
                                throw std::runtime_error("compile");
                              }),
                 std::runtime_error);
  });
  building.get_future().wait();
  auto waiter = std::async(std::launch::async, [&] { buildACLOnce(slot, [] { return acl::unrestricted(); }); });
  fail.set_value();
  first.join();
  if (waiter.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    slot.state.store(UserACLSlot::kBuilt);  // release the stuck waiter so the test can end
    slot.state.notify_all();
    FAIL() << "the waiter never woke after the failed build";
  }
  waiter.get();
  EXPECT_NE(slot.built(), nullptr);
}

}  // namespace
}  // namespace korvand::meta
