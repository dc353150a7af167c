/*
 * Pins what operators and readers of the configuration see: which server settings pass validation,
 * the wording of refusals, how TOML and JSON decode into the same records, and how bind passwords
 * are masked. Validation cases start from one valid server and damage a copy of it. One TOML
 * fixture that sets every server key feeds both the decoding test and the JSON round trip, so a
 * new key belongs in the fixture and in both sets of expectations. Masking is checked on raw text
 * as well as on decoded records.
 */
#include "meta/ldap/config.h"

#include <gtest/gtest.h>

namespace korvand::meta::ldap {
namespace {

// Sets just the five attributes that validation reports as missing when absent: host, port,
// bind-dn, search-base-dns and search-filter. Security stays empty, which is accepted, so a case
// that changes one field gets a message about that field alone.
LDAPServerConfig validServer() {
  LDAPServerConfig s;
  s.Host = "ldap.example.org";
  s.Port = 389;
  s.BindDN = "cn=svc,dc=example,dc=org";
  s.SearchBaseDNs = {"ou=people,dc=example,dc=org"};
  s.SearchFilter = "(uid=%s)";
  return s;
}

// ---- validation ----

TEST(LDAPConfigValidate, AcceptsEmptyDisabledAndMinimalConfigs) {
  EXPECT_TRUE(LDAPConfig{}.Validate().ok());
  // A disabled configuration is still validated, so the server in it has to be a valid one for
  // this to pass.
  EXPECT_TRUE((LDAPConfig{false, {validServer()}}).Validate().ok());
  LDAPServerConfig s = validServer();  // no bind password, no group settings
  for (const char* security : {"", "none", "starttls", "starttls+insecure"}) {
    s.Security = security;
    EXPECT_TRUE((LDAPConfig{true, {s}}).Validate().ok()) << security;
  }
}

TEST(LDAPConfigValidate, Messages) {
  struct Case {
    const char* name;
    // Edits a fresh copy of the valid server, so no case sees the damage done by an earlier one.
    std::function<void(LDAPServerConfig&)> change;
    const char* want;
  } cases[] = {
      {"port 0", [](LDAPServerConfig& s) { s.Port = 0; }, "server 0: invalid config: missing attribute(s): port"},
      {"negative port", [](LDAPServerConfig& s) { s.Port = -1; },
       "server 0: invalid config: missing attribute(s): port"},
      {"everything missing", [](LDAPServerConfig& s) { s = LDAPServerConfig{}; },
       "server 0: invalid config: missing attribute(s): host, port, bind-dn, search-base-dns, search-filter"},
      {"security in capitals", [](LDAPServerConfig& s) { s.Security = "STARTTLS"; },
       "server 0: invalid config: invalid security setting \"STARTTLS\" (valid settings are [none, starttls, "
       "starttls+insecure])"},
      {"security escaped", [](LDAPServerConfig& s) { s.Security = "tls\n"; },
       "server 0: invalid config: invalid security setting \"tls\\n\" (valid settings are [none, starttls, "
       "starttls+insecure])"},
      {"both problems, security first",
       [](LDAPServerConfig& s) {
         // One server with both kinds of problem gives a single line: "invalid config: " appears
         // once, then the security complaint, then "; " and the missing attributes in their fixed
         // order, here host before search-filter.
         s.Security = "ssl";
         s.Host.clear();
         s.SearchFilter.clear();
       },
       "server 0: invalid config: invalid security setting \"ssl\" (valid settings are [none, starttls, "
       "starttls+insecure]); missing attribute(s): host, search-filter"},
  };
  for (const Case& c : cases) {
    LDAPServerConfig s = validServer();
    c.change(s);
    // Enabled is false on purpose: the messages must come out even though LDAP is switched off.
    EXPECT_EQ((LDAPConfig{false, {s}}).Validate().text(), c.want) << c.name;
  }
}

TEST(LDAPConfigValidate, OneLinePerFailingServer) {
  LDAPServerConfig bad = validServer();
  bad.Security = "tls";
  bad.BindDN.clear();
  // The number in each line is the server's position in the list, counted from zero. The valid
  // third server adds neither a line nor a trailing newline.
  EXPECT_EQ((LDAPConfig{true, {LDAPServerConfig{}, bad, validServer()}}).Validate().text(),
            "server 0: invalid config: missing attribute(s): host, port, bind-dn, search-base-dns, search-filter\n"
            "server 1: invalid config: invalid security setting \"tls\" (valid settings are [none, starttls, "
            "starttls+insecure]); missing attribute(s): bind-dn");
  // A passing server prints nothing but still takes up its number, so the first line here names
  // server 1. "server 1:" is nine characters, hence the length.
  EXPECT_EQ((LDAPConfig{true, {validServer(), bad}}).Validate().text().substr(0, 9), "server 1:");
}

// ---- TOML and JSON ----

constexpr const char* kFullTOML = R"toml(
enabled = true
unknown-key = "ignored"

[[servers]]
host = "ldap.example.org"
port = 389
security = "none"
bind-dn = "cn=svc,dc=example,dc=org"
bind-password = "s3cret"
search-base-dns = ["ou=a,dc=example,dc=org", "ou=b,dc=example,dc=org"]
search-filter = "(uid=%s)"
group-search-base-dns = ["ou=groups,dc=example,dc=org"]
group-membership-search-filter = "(&(objectClass=groupOfNames)(member=%s))"
group-attribute = "cn"
group-search-filter = "(&(objectClass=groupOfNames)(cn=%s))"
group-member-attribute = "member"
admin-groups = ["admins"]

  [[servers.group-mappings]]
  group = "devs"
  role = "developer"

  [[servers.group-mappings]]
  group = "ops"
  role = "operator"

[[servers]]
host = "backup"
port = 1389
)toml";

TEST(LDAPConfigTOML, ReadsEveryKey) {
  auto config = LDAPConfigFromTOML(kFullTOML);
  // Stops the test on failure, because the lines below dereference the result. The fixture's
  // unknown-key must not cause an error here.
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_TRUE(config->Enabled);
  ASSERT_EQ(config->Servers.size(), 2u);
  const LDAPServerConfig& s = config->Servers[0];
  EXPECT_EQ(s.Host, "ldap.example.org");
  EXPECT_EQ(s.Port, 389);
  EXPECT_EQ(s.Security, "none");
  EXPECT_EQ(s.BindDN, "cn=svc,dc=example,dc=org");
  EXPECT_EQ(s.BindPassword, "s3cret");
  EXPECT_EQ(s.SearchBaseDNs, (std::vector<std::string>{"ou=a,dc=example,dc=org", "ou=b,dc=example,dc=org"}));
  EXPECT_EQ(s.SearchFilter, "(uid=%s)");
  EXPECT_EQ(s.GroupSearchBaseDNs, std::vector<std::string>{"ou=groups,dc=example,dc=org"});
  EXPECT_EQ(s.GroupMembershipSearchFilter, "(&(objectClass=groupOfNames)(member=%s))");
  EXPECT_EQ(s.GroupAttribute, "cn");
  EXPECT_EQ(s.GroupSearchFilter, "(&(objectClass=groupOfNames)(cn=%s))");
  EXPECT_EQ(s.GroupMemberAttribute, "member");
  EXPECT_EQ(s.AdminGroups, std::vector<std::string>{"admins"});
  // Each [[servers.group-mappings]] table belongs to the [[servers]] table before it, so both
  // mappings land in the first server, in the order written.
  EXPECT_EQ(s.GroupMappings, (std::vector<LDAPGroupMapping>{{"devs", "developer"}, {"ops", "operator"}}));
  EXPECT_EQ(config->Servers[1].Host, "backup");
  // An omitted security setting stays an empty string; the decoder does not turn it into "none" or
  // "starttls".
  EXPECT_EQ(config->Servers[1].Security, "");
}

TEST(LDAPConfigTOML, EmptyTextIsDisabledWithoutServers) {
  auto config = LDAPConfigFromTOML("");
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, LDAPConfig{});
}

TEST(LDAPConfigTOML, RefusesBadTextAndTypes) {
  EXPECT_FALSE(LDAPConfigFromTOML("enabled = "));
  EXPECT_EQ(LDAPConfigFromTOML("enabled = \"yes\"").error().text(),
            "toml: line 1: enabled: incompatible types: TOML value has type string; destination has type boolean");
  EXPECT_EQ(LDAPConfigFromTOML("[[servers]]\nport = \"389\"").error().text(),
            "toml: line 2: servers[0].port: incompatible types: TOML value has type string; destination has type "
            "integer");
  EXPECT_FALSE(LDAPConfigFromTOML("servers = 3"));
  // A list element of the wrong type fails the whole decode; it is not dropped from the list.
  EXPECT_FALSE(LDAPConfigFromTOML("[[servers]]\nadmin-groups = [1]"));
}

TEST(LDAPConfigJSON, WritesTheTOMLKeysInOrderAndReadsThemBack) {
  auto config = LDAPConfigFromTOML(kFullTOML);
  ASSERT_TRUE(config);
  std::string json = toJSON(*config);
  // Checks the key order up to search-filter. The bind password appears in clear, so toJSON does
  // no masking; a caller that shows the output to readers must call RedactBindPasswords on the
  // record first.
  EXPECT_TRUE(json.starts_with(
      R"json({"enabled":true,"servers":[{"host":"ldap.example.org","port":389,"security":"none","bind-dn":"cn=svc,dc=example,dc=org","bind-password":"s3cret","search-base-dns":["ou=a,dc=example,dc=org","ou=b,dc=example,dc=org"],"search-filter":"(uid=%s)",)json"))
      << json;
  EXPECT_NE(json.find(R"("group-mappings":[{"group":"devs","role":"developer"},{"group":"ops","role":"operator"}]})"),
            std::string::npos)
      << json;
  // The second server's absent lists are null.
  EXPECT_NE(json.find(R"("search-base-dns":null)"), std::string::npos);
  auto back = LDAPConfigFromJSON(json);
  ASSERT_TRUE(back) << back.error().text();
  // Equality also requires that the null lists of the second server read back as empty vectors,
  // and it covers the group keys that the text checks above leave out.
  EXPECT_EQ(*back, *config);
  EXPECT_EQ(toJSON(LDAPConfig{}), R"({"enabled":false,"servers":null})");
}

TEST(LDAPConfigJSON, RefusesWrongKinds) {
  // Well-formed JSON of the wrong kind is refused at the top level, for the list and for a single
  // field; the last case is text that ends too early.
  EXPECT_FALSE(LDAPConfigFromJSON("[]"));
  EXPECT_FALSE(LDAPConfigFromJSON(R"({"servers":{}})"));
  EXPECT_FALSE(LDAPConfigFromJSON(R"({"servers":[{"port":"x"}]})"));
  EXPECT_FALSE(LDAPConfigFromJSON("{"));
}

}  // namespace
}  // namespace korvand::meta::ldap

namespace korvand::meta::ldap {
namespace {

TEST(RedactBindPasswords, ReplacesOnlyTheSecretValues) {
  struct Case {
    // An empty `want` marks input that must be refused. The cases cover an escaped quote inside
    // the secret, a literal string, a multi-line string that collapses to one line, and a comment
    // that merely looks like the key.
    std::string in, want;
  } cases[] = {
      {"enabled = true\n[[servers]]\nhost = \"h\"\nbind-password = \"s3cr\\\"et\" # kept\n",
       "enabled = true\n[[servers]]\nhost = \"h\"\nbind-password = \"[REDACTED]\" # kept\n"},
      {"[[servers]]\nbind-dn = \"\u00e9\u00e9\"\nbind-password = 'one'\n[[servers]]\nbind-password = \'\'\'two\nlines\'\'\'\nport = 1\n",
       "[[servers]]\nbind-dn = \"\u00e9\u00e9\"\nbind-password = \"[REDACTED]\"\n[[servers]]\nbind-password = \"[REDACTED]\"\nport = 1\n"},
      {"[[servers]]\n  bind-dn = \"x\"  ;", ""},
      {"enabled = false\n", "enabled = false\n"},
      {"# bind-password = \"in a comment\"\n", "# bind-password = \"in a comment\"\n"},
  };
  for (const Case& c : cases) {
    auto out = RedactBindPasswords(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(out) << c.in;
      continue;
    }
    ASSERT_TRUE(out) << c.in << ": " << out.error().text();
    EXPECT_EQ(*out, c.want);
    EXPECT_TRUE(LDAPConfigFromTOML(*out)) << "the redacted text still parses";
  }
  // Code points before the value on its line are counted as one column each.
  auto wide = RedactBindPasswords("servers = [{bind-dn = \"\u00e9\u00e9\", bind-password = \"x\"}]\n");
  ASSERT_TRUE(wide) << wide.error().text();
  // Each accented letter is one code point but two bytes in UTF-8, so using the column directly as
  // a byte offset would land two bytes before the password here.
  EXPECT_EQ(*wide, "servers = [{bind-dn = \"\u00e9\u00e9\", bind-password = \"[REDACTED]\"}]\n");
}

TEST(RedactBindPasswords, StructuredFormKeepsEmptyPasswordsEmpty) {
  LDAPConfig config;
  config.Servers.resize(2);
  config.Servers[0].BindPassword = "secret";
  RedactBindPasswords(config);
  EXPECT_EQ(config.Servers[0].BindPassword, "[REDACTED]");
  // An empty password is left empty, so a reader can tell that none is set from one that is
  // hidden.
  EXPECT_EQ(config.Servers[1].BindPassword, "");
}

}  // namespace
}  // namespace korvand::meta::ldap
