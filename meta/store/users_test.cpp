// The store's user, role and permission writes over a real single-server
// Raft state, and the permission questions answered from what they stored.
#include <functional>

#include <gtest/gtest.h>

#include "meta/store/testing/machine.h"
#include "meta/store/testing/node.h"
#include "pkg/iopool/iopool.h"

namespace korvand::meta::store {
namespace {

using testing::StoreNode;

// Entries are added in turn to one set, so a single literal can describe permissions on several
// resources.
ScopedPermissions scoped(std::initializer_list<std::pair<std::string, std::vector<Permission>>> entries) {
  ScopedPermissions out;
  for (const auto& [resource, permissions] : entries) out.Add(resource, std::span<const Permission>(permissions));
  return out;
}

// Each test gets its own pool, directory and node. The declaration order matters: members are
// destroyed in reverse, so the node stops while the directory and the pool it uses still exist.
class UsersTest : public ::testing::Test {
 protected:
  void SetUp() override { node.start(); }
  // Dereferenced at each call instead of kept as a reference, because a restart of the node
  // replaces the store object.
  Store& s() { return *node.store; }

  iopool::IoPool pool{2};
  testsupport::ScratchDir scratch;
  StoreNode node{pool, scratch / "a", true};
};

using Op = std::function<Error(Store&)>;

TEST(UsersNotOpen, EveryWriteNeedsAnOpenStore) {
  iopool::IoPool pool{1};
  testsupport::ScratchDir scratch;
  StoreNode node(pool, scratch / "a", true);
  // Creates the store without opening it. Without this call node.store would be null, and with
  // start in its place the writes would go through.
  node.build();
  // The lambdas capture this by reference, so it has to outlive the table and the loop below.
  ScopedPermissions any = scoped({{"", {ReadDataPermission}}});
  std::vector<std::pair<std::string, Op>> writes = {
      {"createUser", [&](Store& s) { return s.createUser("u", "h", any); }},
      {"deleteUser", [&](Store& s) { return s.deleteUser("u"); }},
      {"setUserPassword", [&](Store& s) { return s.setUserPassword("u", "h"); }},
      {"addUserPermissions", [&](Store& s) { return s.addUserPermissions("u", any); }},
      {"removeUserPermissions", [&](Store& s) { return s.removeUserPermissions("u", any); }},
      {"createRole", [&](Store& s) { return s.createRole("r"); }},
      {"deleteRole", [&](Store& s) { return s.deleteRole("r"); }},
      {"changeRoleName", [&](Store& s) { return s.changeRoleName("r", "q"); }},
      {"addRoleUsers", [&](Store& s) { return s.addRoleUsers("r", {"u"}); }},
      {"removeRoleUsers", [&](Store& s) { return s.removeRoleUsers("r", {"u"}); }},
      {"addRolePermissions", [&](Store& s) { return s.addRolePermissions("r", any); }},
      {"removeRolePermissions", [&](Store& s) { return s.removeRolePermissions("r", any); }},
  };
  // Both the identity and the text of the error are checked. The name labels a failure, as the
  // writes share these lines.
  for (const auto& [name, write] : writes) {
    Error err = write(*node.store);
    EXPECT_TRUE(err.is(ErrStoreNotOpen)) << name << ": " << err.str();
    EXPECT_EQ(err.str(), "store not open") << name;
  }
}

// One sequence of writes over one store: each step's verdict is the state
// machine's, and a refused step leaves the state as it was.
TEST_F(UsersTest, WritesCarryTheirArgumentsAndTheStateMachinesVerdicts) {
  ScopedPermissions twoResources = scoped({{"", {MonitorPermission}}, {"db1", {ReadDataPermission, WriteDataPermission}}});
  // One write and the error text it must give. The name appears in failure messages, since the
  // steps run through the same loop.
  struct Step {
    std::string name;
    Op op;
    std::string error;  // empty: success
  };
  // The steps build on each other, so moving one changes later verdicts and the final checks.
  // Bob's hash starts as hash1, survives the refused hash2 and becomes hash3. The role ops gains
  // eve and bob, loses bob, and is renamed last, after the steps that still use its old name.
  std::vector<Step> steps = {
      {"create user", [&](Store& s) { return s.createUser("bob", "hash1", twoResources); }, ""},
      {"create user again", [](Store& s) { return s.createUser("bob", "hash2", {}); }, "user already exists"},
      {"create user without name", [](Store& s) { return s.createUser("", "hash", {}); }, "username required"},
      {"create user without hash", [](Store& s) { return s.createUser("carol", "", {}); }, "password hash required"},
      {"password of unknown user", [](Store& s) { return s.setUserPassword("nobody", "h"); }, "user not found"},
      {"add to unknown user", [](Store& s) { return s.addUserPermissions("nobody", {}); }, "user not found"},
      {"remove from unknown user", [](Store& s) { return s.removeUserPermissions("nobody", {}); }, "user not found"},
      {"drop unknown user", [](Store& s) { return s.deleteUser("nobody"); }, ""},
      {"set password", [](Store& s) { return s.setUserPassword("bob", "hash3"); }, ""},
      {"add user permission", [](Store& s) { return s.addUserPermissions("bob", scoped({{"db2", {ReadDataPermission}}})); }, ""},
      {"remove user permission",
       [](Store& s) { return s.removeUserPermissions("bob", scoped({{"db1", {WriteDataPermission}}})); }, ""},
      {"create role", [](Store& s) { return s.createRole("ops"); }, ""},
      {"create role again", [](Store& s) { return s.createRole("ops"); }, ""},
      {"create role without name", [](Store& s) { return s.createRole(""); }, "role name required"},
      {"create second user", [](Store& s) { return s.createUser("eve", "hashE", {}); }, ""},
      {"add role users with a repeat", [](Store& s) { return s.addRoleUsers("ops", {"eve", "bob", "eve"}); }, ""},
      {"remove role user", [](Store& s) { return s.removeRoleUsers("ops", {"bob", "bob"}); }, ""},
      {"add role permissions", [](Store& s) { return s.addRolePermissions("ops", scoped({{"db3", {DropDataPermission, ReadDataPermission}}})); }, ""},
      {"remove role permission", [](Store& s) { return s.removeRolePermissions("ops", scoped({{"db3", {DropDataPermission}}})); }, ""},
      {"users of unknown role", [](Store& s) { return s.addRoleUsers("nope", {"bob"}); }, "role not found"},
      {"remove users of unknown role", [](Store& s) { return s.removeRoleUsers("nope", {"bob"}); }, "role not found"},
      {"permissions of unknown role", [](Store& s) { return s.addRolePermissions("nope", {}); }, "role not found"},
      {"remove permissions of unknown role", [](Store& s) { return s.removeRolePermissions("nope", {}); }, "role not found"},
      {"rename unknown role", [](Store& s) { return s.changeRoleName("nope", "other"); }, "role not found"},
      {"create role to drop", [](Store& s) { return s.createRole("temp"); }, ""},
      {"drop role", [](Store& s) { return s.deleteRole("temp"); }, ""},
      {"drop unknown role", [](Store& s) { return s.deleteRole("temp"); }, ""},
      {"rename role", [](Store& s) { return s.changeRoleName("ops", "operators"); }, ""},
  };
  for (const Step& step : steps) {
    // Taken without term and index: a refused command still advances the index, so the plain
    // encodings would differ even when nothing else changed.
    std::string before = testing::contentOf(*s().snapshot());
    uint64_t index = s().index();
    Error err = step.op(s());
    EXPECT_EQ(err ? err.str() : "", step.error) << step.name;
    // Asks for growth, not for a step of exactly one.
    EXPECT_GT(s().index(), index) << step.name << ": every command, refused or not, is an entry";
    // Successful steps are not compared here; the checks after the loop judge what they left
    // behind.
    if (!step.error.empty()) {
      EXPECT_EQ(testing::contentOf(*s().snapshot()), before) << step.name;
    }
  }

  UserPtr bob = s().user("bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->Hash, "hash3");
  // Monitor and db1 read come from the creation, db2 read was added later, and db1 write was
  // removed again.
  EXPECT_EQ(bob->Permissions,
            scoped({{"", {MonitorPermission}}, {"db1", {ReadDataPermission}}, {"db2", {ReadDataPermission}}}));
  // Carol's one creation had an empty hash and was refused, so no partial record may exist.
  EXPECT_EQ(s().user("carol"), nullptr);
  ASSERT_EQ(s().users()->size(), 2u);
  // Bob comes before eve both by name and by time of creation, so the expected order holds either
  // way.
  EXPECT_EQ((*s().users())[0].Name, "bob");
  EXPECT_EQ((*s().users())[1].Name, "eve");

  // The old name must be gone after the rename; otherwise the role would exist twice.
  EXPECT_EQ(s().role("ops"), nullptr);
  EXPECT_EQ(s().role("temp"), nullptr);
  RolePtr operators = s().role("operators");
  ASSERT_NE(operators, nullptr);
  // Adding eve, bob, eve and then removing bob twice leaves eve exactly once.
  EXPECT_EQ(operators->Users, std::vector<std::string>{"eve"});
  EXPECT_EQ(operators->Permissions, scoped({{"db3", {ReadDataPermission}}}));
  // Just the renamed role is left: temp was dropped, and the refused steps on nope must not have
  // created it.
  ASSERT_EQ(s().roles()->size(), 1u);

  // Dropping a user takes it out of its roles' member lists as well.
  ASSERT_FALSE(s().deleteUser("eve"));
  EXPECT_EQ(s().user("eve"), nullptr);
  EXPECT_TRUE(s().role("operators")->Users.empty());
}

// Ann holds permissions directly, while ben holds none and can gain them only through the role
// writers. The test changes membership and grants step by step and asks again after each change,
// so the order of the writes is part of what it checks.
TEST_F(UsersTest, PermissionQuestionsFollowUsersAndRoles) {
  ASSERT_FALSE(s().createUser("ann", "h", scoped({{"", {MonitorPermission}}, {"db1", {ReadDataPermission}}})));
  ASSERT_FALSE(s().createUser("ben", "h", {}));
  ASSERT_FALSE(s().createRole("writers"));
  ASSERT_FALSE(s().addRolePermissions("writers", scoped({{"db1", {WriteDataPermission}}})));
  // Monitor and a read on one database do not add up to an administrator, and neither does a role
  // with a single write permission.
  EXPECT_FALSE(s().adminExists());

  struct Case {
    std::string user, resource;
    Permission permission;
    bool want;
  };
  // The rows with NoPermissions separate two conditions: ann passes on a resource she has no entry
  // for, while ghost fails because the user does not exist.
  std::vector<Case> cases = {
      {"ann", "db1", ReadDataPermission, true},
      {"ann", "db2", ReadDataPermission, false},
      {"ann", "db2", MonitorPermission, true},  // held on the whole cluster
      {"ann", "", MonitorPermission, true},
      {"ann", "anything", NoPermissions, true},
      {"ghost", "", NoPermissions, false},
      {"ghost", "db1", ReadDataPermission, false},
      {"ben", "db1", WriteDataPermission, false},  // the role does not list him yet
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s().authorized(c.user, c.resource, c.permission), c.want)
        << c.user << " " << c.resource << " " << c.permission;
  }
  // An empty request asks for nothing, so an existing user passes; an unknown one is still
  // refused.
  EXPECT_TRUE(s().authorizedScoped("ann", {}));
  EXPECT_FALSE(s().authorizedScoped("ghost", {}));
  // The two permissions may come from different grants: read from ann's db1 entry, monitor from
  // her cluster-wide one.
  EXPECT_TRUE(s().authorizedScoped("ann", scoped({{"db1", {ReadDataPermission, MonitorPermission}}})));
  // Each resource in a request must pass. Ann's read on db1 does not make up for the missing read
  // on db2.
  EXPECT_FALSE(s().authorizedScoped("ann", scoped({{"db1", {ReadDataPermission}}, {"db2", {ReadDataPermission}}})));

  // Ben's own record gets no grant here. Joining the role alone turns the answer to yes, and
  // leaving it turns the answer back to no.
  ASSERT_FALSE(s().addRoleUsers("writers", {"ben"}));
  EXPECT_TRUE(s().authorized("ben", "db1", WriteDataPermission));
  ASSERT_FALSE(s().removeRoleUsers("writers", {"ben"}));
  EXPECT_FALSE(s().authorized("ben", "db1", WriteDataPermission));

  // All of the administrator set on the whole cluster makes an administrator,
  // also when a role grants it.
  ScopedPermissions admin;
  AddAdminPermissions(admin);
  ASSERT_FALSE(s().addRolePermissions("writers", admin));
  // The role now carries the administrator set, but ben was removed above and it has no members,
  // so nobody is an administrator yet.
  EXPECT_FALSE(s().adminExists());
  ASSERT_FALSE(s().addRoleUsers("writers", {"ben"}));
  EXPECT_TRUE(s().adminExists());
  // Ben is not taken out of the role first: deleting it must be enough to end the rights it gave
  // him.
  ASSERT_FALSE(s().deleteRole("writers"));
  EXPECT_FALSE(s().adminExists());
  // The same set granted directly, to show that administrator rights need no role.
  ASSERT_FALSE(s().addUserPermissions("ann", admin));
  EXPECT_TRUE(s().adminExists());
}

}  // namespace
}  // namespace korvand::meta::store
