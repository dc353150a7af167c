// Password checks: bcrypt behind the per-node cache of salted digests, and
// the LDAP service taking over when it is enabled.
#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "meta/ldap/testing/fake_service.h"
#include "meta/store/testing/node.h"
#include "pkg/bcrypt/bcrypt.h"
#include "pkg/iopool/iopool.h"
#include "services/meta/errors.h"

namespace korvand::meta::store {
namespace {

using namespace std::chrono_literals;
using testing::StoreNode;

TEST(SaltedDigest, SameSaltAndPasswordSameDigestFreshSaltEachTime) {
  std::string salt(32, '\x01');
  std::string digest = hashWithSalt(salt, "secret");
  EXPECT_EQ(digest.size(), 32u);
  EXPECT_EQ(hashWithSalt(salt, "secret"), digest);
  EXPECT_NE(hashWithSalt(salt, "secreT"), digest);
  EXPECT_NE(hashWithSalt(std::string(32, '\x02'), "secret"), digest);
  // The salt comes first: moving bytes between salt and password changes nothing
  // of the input, so the digest is that of the joined bytes.
  EXPECT_EQ(hashWithSalt("ab", "cd"), hashWithSalt("a", "bcd"));
  // SHA-256 of "abc".
  EXPECT_EQ(hashWithSalt("", "abc"),
            std::string("\xba\x78\x16\xbf\x8f\x01\xcf\xea\x41\x41\x40\xde\x5d\xae\x22\x23"
                        "\xb0\x03\x61\xa3\x96\x17\x7a\x9c\xb4\x10\xff\x61\xf2\x00\x15\xad",
                        32));

  std::set<std::string> salts;
  for (int i = 0; i < 8; ++i) {
    auto made = saltedHash("secret");
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->salt.size(), 32u);
    EXPECT_EQ(made->hash, hashWithSalt(made->salt, "secret"));
    salts.insert(made->salt);
  }
  EXPECT_EQ(salts.size(), 8u);

  EXPECT_TRUE(sameDigest(digest, digest));
  EXPECT_FALSE(sameDigest(digest, digest.substr(0, 31)));
  EXPECT_FALSE(sameDigest(digest, hashWithSalt(salt, "other")));
}

class AuthenticateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node.build();
    node.store->setPasswordCheck([this](std::string_view hash, std::string_view password) {
      ++bcryptChecks;
      return bcrypt::compare(hash, password);
    });
    node.start();
  }
  Store& s() { return *node.store; }
  std::string hashOf(const std::string& password) {
    auto hash = s().hashPassword(password);
    EXPECT_TRUE(hash.has_value());
    return hash.value_or("");
  }
  // The error text of a login, empty on success; `checks` is set to the
  // number of bcrypt comparisons it made.
  std::string login(const std::string& name, const std::string& password, int& checks) {
    int before = bcryptChecks.load();
    auto user = s().authenticate(name, password);
    checks = bcryptChecks.load() - before;
    if (!user) return user.error().str();
    EXPECT_NE(*user, nullptr);
    if (*user) {
      EXPECT_EQ((*user)->Name, name);
    }
    return "";
  }

  iopool::IoPool pool{2};
  testsupport::ScratchDir scratch;
  StoreNode node{pool, scratch / "a", true};
  std::atomic<int> bcryptChecks{0};
};

TEST_F(AuthenticateTest, HashesAreBcryptAtCostTen) {
  std::string hash = hashOf("pw");
  EXPECT_EQ(hash.substr(0, 7), "$2a$10$");
  EXPECT_FALSE(bcrypt::compare(hash, "pw"));
  // Longer passwords would be cut by bcrypt; they are refused instead.
  EXPECT_TRUE(s().hashPassword(std::string(73, 'x')).error().is(bcrypt::ErrPasswordTooLong));
}

TEST_F(AuthenticateTest, CacheServesRepeatedLoginsWhileTheStoredHashStays) {
  ASSERT_FALSE(s().createUser("bob", hashOf("first"), {}));
  struct Step {
    std::string what;
    std::function<void()> before;  // may be empty
    std::string name, password;
    std::string error;
    int bcryptChecks;
  };
  std::vector<Step> steps = {
      {"first login runs bcrypt", {}, "bob", "first", "", 1},
      {"second login is a cache hit", {}, "bob", "first", "", 0},
      {"wrong password misses and fails", {}, "bob", "wrong", "authentication failed", 1},
      {"the entry survived the failure", {}, "bob", "first", "", 0},
      {"unknown user", {}, "nobody", "first", "user not found", 0},
      {"old password after a change",
       [&] { ASSERT_FALSE(s().setUserPassword("bob", hashOf("second"))); }, "bob", "first", "authentication failed", 1},
      {"new password through bcrypt", {}, "bob", "second", "", 1},
      {"new password from the cache", {}, "bob", "second", "", 0},
      {"same password set again: a new stored hash",
       [&] { ASSERT_FALSE(s().setUserPassword("bob", hashOf("second"))); }, "bob", "second", "", 1},
      {"and cached again", {}, "bob", "second", "", 0},
      {"dropped and created again with another password",
       [&] {
         ASSERT_FALSE(s().deleteUser("bob"));
         ASSERT_FALSE(s().createUser("bob", hashOf("third"), {}));
       },
       "bob", "second", "authentication failed", 1},
      {"the new user's password", {}, "bob", "third", "", 1},
      {"dropped user", [&] { ASSERT_FALSE(s().deleteUser("bob")); }, "bob", "third", "user not found", 0},
  };
  for (const Step& step : steps) {
    if (step.before) step.before();
    // Told ahead of the login exactly when it is a cache hit.
    EXPECT_EQ(s().passwordCached(step.name, step.password), step.bcryptChecks == 0 && step.error.empty())
        << step.what;
    int checks = 0;
    EXPECT_EQ(login(step.name, step.password, checks), step.error) << step.what;
    EXPECT_EQ(checks, step.bcryptChecks) << step.what;
  }
}

TEST_F(AuthenticateTest, StoredHashThatIsNotBcryptFailsAuthentication) {
  ASSERT_FALSE(s().createUser("odd", "not-a-bcrypt-hash", {}));
  int checks = 0;
  EXPECT_EQ(login("odd", "not-a-bcrypt-hash", checks), "authentication failed");
  EXPECT_TRUE(s().authenticate("odd", "x").error().is(services::meta::ErrAuthenticate));
}

TEST_F(AuthenticateTest, ResetForgetsTheCache) {
  std::string hash = hashOf("pw");
  ASSERT_FALSE(s().createUser("bob", hash, {}));
  int checks = 0;
  ASSERT_EQ(login("bob", "pw", checks), "");
  ASSERT_FALSE(s().reset());
  ASSERT_TRUE(testsupport::waitUntil([&] { return s().isLeader(); }, 20s));
  // The user is gone with the metadata; the same user made again must pass
  // bcrypt once more even with the very same stored hash.
  Error err;
  ASSERT_TRUE(testsupport::waitUntil([&] { return !(err = s().createUser("bob", hash, {})); }, 20s)) << err.str();
  EXPECT_EQ(login("bob", "pw", checks), "");
  EXPECT_EQ(checks, 1);
}

TEST_F(AuthenticateTest, EnabledLDAPDecidesAndTheLocalCacheStaysOut) {
  ASSERT_FALSE(s().createUser("local", hashOf("pw"), {}));
  ldap::testing::FakeLDAPService service;
  service.addUser("dirk", {.password = "dirpw"});
  ldap::LDAPConfig config;
  config.Enabled = true;
  service.SetConfig(config);
  s().setLDAPService(&service);

  int checks = 0;
  EXPECT_EQ(login("dirk", "dirpw", checks), "");
  EXPECT_NE(login("dirk", "wrong", checks), "");
  EXPECT_NE(login("local", "pw", checks), "");  // a local user is no directory user
  EXPECT_EQ(bcryptChecks.load(), 0);

  // Disabled again: the local check is back and starts from an empty cache.
  config.Enabled = false;
  service.SetConfig(config);
  EXPECT_EQ(login("local", "pw", checks), "");
  EXPECT_EQ(checks, 1);
  s().setLDAPService(nullptr);
}

}  // namespace
}  // namespace korvand::meta::store
