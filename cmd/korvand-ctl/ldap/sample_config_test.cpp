// The sample configuration as an operator gets it: its size, one example
// host and base DN throughout, and that the meta node would accept it.
#include <gtest/gtest.h>

#include "cmd/korvand-ctl/ldap/ldap.h"
#include "meta/ldap/config.h"

namespace korvand::cmd::korvand_ctl::ldap {
namespace {

TEST(SampleConfig, ParsesAndValidatesWithOneExampleDomain) {
  std::string_view text = sampleConfig();
  // The exact size also catches edits to the sample's comments, which the parsed values cannot
  // show.
  EXPECT_EQ(text.size(), 2265u);
  auto config = meta::ldap::LDAPConfigFromTOML(text);
  // Has to be an ASSERT: the lines below dereference `config`, which holds no value after a parse
  // failure.
  ASSERT_TRUE(config) << config.error().text();
  // Validate returns an Error, which is true on failure, so EXPECT_FALSE means the configuration
  // was accepted.
  EXPECT_FALSE(config->Validate()) << config->Validate().text();
  EXPECT_TRUE(config->Enabled);
  // Stops the test before `Servers[0]` could be read from an empty list.
  ASSERT_EQ(config->Servers.size(), 1u);
  const meta::ldap::LDAPServerConfig& s = config->Servers[0];
  EXPECT_EQ(s.Host, "ldap.example.com");
  EXPECT_EQ(s.Port, 389);
  EXPECT_EQ(s.BindDN, "cn=read-only-admin,dc=example,dc=com");
  EXPECT_FALSE(s.BindPassword.empty());
  EXPECT_EQ(s.SearchBaseDNs, std::vector<std::string>{"dc=example,dc=com"});
  EXPECT_EQ(s.SearchFilter, "(uid=%s)");
  EXPECT_EQ(s.GroupSearchBaseDNs, std::vector<std::string>{"ou=groups,dc=example,dc=com"});
  EXPECT_EQ(s.GroupMembershipSearchFilter, "(&(objectClass=groupOfUniqueNames)(uniqueMember=%s))");
  EXPECT_EQ(s.GroupAttribute, "ou");
  EXPECT_EQ(s.GroupSearchFilter, "(&(objectClass=groupOfUniqueNames)(ou=%s))");
  EXPECT_EQ(s.GroupMemberAttribute, "uniqueMember");
  EXPECT_EQ(s.AdminGroups, std::vector<std::string>{"korvan-admins"});
  const std::vector<meta::ldap::LDAPGroupMapping> mappings{{"app-developers", "app-metrics-rw"},
                                                           {"web-support", "web-traffic-ro"}};
  EXPECT_EQ(s.GroupMappings, mappings);
  // No other domain creeps in: every "dc=" names the example one.
  for (size_t at = text.find("dc="); at != std::string_view::npos; at = text.find("dc=", at + 1)) {
    // Each base DN gives two hits. The one at "dc=example" passes the first test; the one at
    // "dc=com" passes the second, which looks back over the 11 characters of "dc=example,".
    EXPECT_TRUE(text.substr(at).starts_with("dc=example,dc=com") || text.substr(at - 11, 11) == "dc=example,")
        << text.substr(at, 30);
  }
  // These phrases stand in the sample's comments, which parsing drops, so they are searched for in
  // the raw text.
  for (std::string_view advice : {"ldap verify -ldap-config", "ldap set-config", "meta.ldap-allowed = true",
                                  "http.auth-enabled = true", "sAMAccountName", "(member=%s)", "use \"cn\""}) {
    EXPECT_NE(text.find(advice), std::string_view::npos) << advice;
  }
}

}  // namespace
}  // namespace korvand::cmd::korvand_ctl::ldap
