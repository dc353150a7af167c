// The verification report against a real slapd, line by line.
#include <re2/re2.h>

#include "tests/ldap/testing/directory_env.h"

namespace korvand::tests::ldap {
namespace {

// Runs VerboseVerify against the fixture's slapd and compares the report it emits with the
// expected wording. Each test builds an LDAPConfig and passes it to report(), which collects the
// output, removes the timestamps and returns the lines, while raw keeps the untouched text for
// failure messages and password searches. Every report() call overwrites raw, so checks on it must
// come before the next call. Lines about a connected server carry the tag built by at(), the
// others the plain one.
class Verify : public DirectoryTest {
 protected:
  // The report's lines with the date and time taken out, so that
  // "[ldap-verify] 2026/01/02 15:04:05 msg" reads "[ldap-verify] msg".
  Strings report(const LDAPConfig& config, std::string_view user, std::string_view password) {
    // The service itself gets no servers: the configuration under test reaches VerboseVerify as an
    // argument.
    auto s = service({});
    std::string out;
    s->VerboseVerify(config, user, password, [&](std::string_view line) { out.append(line); });
    Strings lines;
    // The first group keeps the space after the bracket, so prefix + message joins up again
    // without the stamp. It accepts the tag with or without a host and port.
    static const re2::RE2 stamp(R"(^(\[ldap-verify[^\]]*\] )\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    size_t start = 0;
    for (size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
      std::string line = out.substr(start, end - start), prefix, message;
      start = end + 1;
      // A line of another shape still adds an entry, an empty one, so the indexes of later lines
      // do not shift.
      EXPECT_TRUE(re2::RE2::FullMatch(line, stamp, &prefix, &message)) << line;
      lines.push_back(prefix + message);
    }
    // start is one past the last newline. For "a\nb" it is 2 while the size is 3, so an unfinished
    // last line fails here instead of being dropped by the loop.
    EXPECT_EQ(start, out.size()) << "the report ends with a newline";
    raw = out;
    return lines;
  }
  std::string at() const { return fmt::format("[ldap-verify 127.0.0.1:{}] ", slapd().port()); }
  std::string raw;
};

TEST_F(Verify, DisabledConfiguration) {
  EXPECT_EQ(report(LDAPConfig{false, {slapd().server()}}, "alice", "alice-pw"),
            Strings{"[ldap-verify] Configuration has disabled LDAP."});
}

TEST_F(Verify, FullPassWithCredentials) {
  LDAPServerConfig server = slapd().server();
  const std::string filter = "\"(&(objectClass=inetOrgPerson)(uid=alice))\"";
  const std::string dn = std::string("\"uid=alice,") + kPeople + "\"";
  Strings want = {
      "[ldap-verify] 1 LDAP server(s) configured.",
      fmt::format("[ldap-verify] Attempting server 127.0.0.1:{} (1/1)", slapd().port()),
      at() + "Attempting bind with configured bind-dn \"cn=svc,dc=example,dc=org\" and configured bind-password",
      at() + "Bind successful.",
      at() + "Attempting search " + filter + " against DN " + kPeople + ".",
      at() + "Search returned dn: " + dn + ".",
      at() + "Attempting login with dn " + dn + " and provided password.",
      at() + "Login with dn " + dn + " and provided password successful!",
      at() + "Searching for groups in base dn \"" + kGroups + "\", with search filter \"(&(objectClass=groupOfNames)(member=uid=alice," + kPeople + "))\".",
      at() + "Found dn " + dn + " to be a member of group \"devs\".",
      at() + "Found dn " + dn + " to be a member of group \"admins\".",
      at() + "Would set user with DN " + dn + " as admin due to membership in LDAP group \"admins\"",
      at() + "Would apply role \"developer\" for user with DN " + dn +
          ", per configured mapping of LDAP group \"devs\".",
  };
  // The same slapd is listed twice, so a second attempt would succeed too and show up as extra
  // lines.
  Strings got = report(LDAPConfig{true, {server, server}}, "alice", "alice-pw");
  // The first server passes, so the second is never attempted.
  want[0] = "[ldap-verify] 2 LDAP server(s) configured.";
  want[1] = fmt::format("[ldap-verify] Attempting server 127.0.0.1:{} (1/2)", slapd().port());
  // Must stop the test on a mismatch, because the loop below indexes got by want's size.
  ASSERT_EQ(got.size(), want.size()) << raw;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].find("Found dn") != std::string::npos) continue;  // the server's entry order
    EXPECT_EQ(got[i], want[i]) << i;
  }
  // Entries 9 and 10 of want are the two "Found dn" lines skipped above; adding their counts
  // accepts either order. Inserting a line before them in want means changing these indexes.
  EXPECT_EQ(std::count(got.begin(), got.end(), want[9]) + std::count(got.begin(), got.end(), want[10]), 2);
  EXPECT_EQ(raw.find(kServicePassword), std::string::npos);
  EXPECT_EQ(raw.find("alice-pw"), std::string::npos);
}

TEST_F(Verify, WithoutCredentialsEveryServerIsTried) {
  LDAPServerConfig badBind = slapd().server("starttls+insecure");
  badBind.BindPassword = "wrong-secret";
  // An empty user and password select the bind-only mode, in which a successful first server does
  // not end the run. Both entries point at one slapd, so at() fits the lines of either.
  Strings got = report(LDAPConfig{true, {slapd().server(), badBind}}, "", "");
  Strings want = {
      "[ldap-verify] Test credentials not provided. Continuing with connection and bind test.",
      "[ldap-verify] 2 LDAP server(s) configured.",
      fmt::format("[ldap-verify] Attempting server 127.0.0.1:{} (1/2)", slapd().port()),
      at() + "Attempting bind with configured bind-dn \"cn=svc,dc=example,dc=org\" and configured bind-password",
      at() + "Bind successful.",
      fmt::format("[ldap-verify] Attempting server 127.0.0.1:{} (2/2)", slapd().port()),
      at() + "Connection upgraded to TLS, but TLS verification was skipped on request",
      at() + "Attempting bind with configured bind-dn \"cn=svc,dc=example,dc=org\" and configured bind-password",
      at() + "Error binding: ldap: result code 49 (Invalid credentials)",
  };
  EXPECT_EQ(got, want) << raw;
  EXPECT_EQ(raw.find("wrong-secret"), std::string::npos);
}

TEST_F(Verify, FailedServerMovesToTheNextAndEmptySecurityIsTLS) {
  caFile = slapd().caFile();
  LDAPServerConfig badBind = slapd().server();
  badBind.BindPassword = "wrong";
  LDAPServerConfig tls = slapd().server("");
  // Without mappings and admin groups no group lines follow the login, which makes the login line
  // the last one.
  tls.GroupMappings.clear();
  tls.AdminGroups.clear();
  Strings got = report(LDAPConfig{true, {badBind, tls}}, "carol", "carol-pw");
  // Covers the fixed indexes below: 0 to 3 are the server count and the failed first server, 4 and
  // 5 the start of the second.
  ASSERT_GE(got.size(), 8u) << raw;
  EXPECT_EQ(got[3], at() + "Error binding: ldap: result code 49 (Invalid credentials)");
  EXPECT_EQ(got[4], fmt::format("[ldap-verify] Attempting server 127.0.0.1:{} (2/2)", slapd().port()));
  EXPECT_EQ(got[5], at() + "Connection upgraded to TLS");
  EXPECT_EQ(got.back(), at() + "Login with dn \"uid=carol," + kPeople + "\" and provided password successful!");
}

TEST_F(Verify, SearchAndLoginFailures) {
  LDAPServerConfig server = slapd().server();
  server.SearchBaseDNs = {"ou=missing,dc=example,dc=org", kPeople};
  Strings got = report(LDAPConfig{true, {server}}, "nobody", "x");
  const std::string filter = "\"(&(objectClass=inetOrgPerson)(uid=nobody))\"";
  // Skips the server and bind lines. The five left are two for the missing base, two for the
  // people base and the final verdict, so a missing base does not end the search.
  Strings tail(got.end() - 5, got.end());
  EXPECT_EQ(tail, (Strings{
                      at() + "Attempting search " + filter + " against DN ou=missing,dc=example,dc=org.",
                      at() + "Received 'no such object' when searching " + filter +
                          " against DN ou=missing,dc=example,dc=org.",
                      at() + "Attempting search " + filter + " against DN " + kPeople + ".",
                      at() + "No results returned from search; continuing...",
                      at() + "user not found",
                  }))
      << raw;

  got = report(LDAPConfig{true, {slapd().server()}}, "bob", "wrong");
  EXPECT_EQ(got.back(), at() + "Error binding: ldap: result code 49 (Invalid credentials)") << raw;
  // An LDAP simple bind with a DN and no password can count as an unauthenticated bind and
  // succeed, so this message has to differ from the server's code 49. The user name is set, so
  // this is not the bind-only mode.
  got = report(LDAPConfig{true, {slapd().server()}}, "bob", "");
  EXPECT_EQ(got.back(), at() + "Error binding: an empty password cannot log in") << raw;
}

TEST_F(Verify, DialFailureIsReported) {
  LDAPServerConfig refused = slapd().server();
  refused.Port = closedPort();
  Strings got = report(LDAPConfig{true, {refused}}, "bob", "bob-pw");
  // The server count, the attempt and the dial error: no bind line may follow.
  ASSERT_EQ(got.size(), 3u) << raw;
  // Only the start is compared, as the rest is the connection error's own text. The tag is built
  // from refused.Port because at() would give slapd's port.
  EXPECT_TRUE(got[2].starts_with(fmt::format("[ldap-verify 127.0.0.1:{}] Error dialing: ", refused.Port))) << got[2];
}

}  // namespace
}  // namespace korvand::tests::ldap
