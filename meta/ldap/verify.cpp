// The operator's verification report: each step of connecting, binding,
// finding the test user and the user's groups becomes one line. It works on
// a configuration that need not be installed, uses its own connections and
// takes no lock. No password is ever written.
#include <set>

#include <fmt/core.h>

#include "logger/line_logger.h"
#include "meta/errors.h"
#include "meta/ldap/service_impl.h"
#include "pkg/strconv/strconv.h"

namespace korvand::meta::ldap {
namespace {

using strconv::quote;

constexpr std::string_view kReportPrefix = "[ldap-verify] ";

// The report's line writer, whose prefix names the server under test.
class Report {
 public:
  // lines_ is built from the member out_, since the parameter has already been moved from. This
  // relies on out_ being declared before lines_.
  explicit Report(ReportSink out) : out_(std::move(out)), lines_(std::string(kReportPrefix), out_) {}

  void print(std::string_view message) const { lines_.print(message); }
  // Replaces the whole line writer, which is why the sink is also kept in out_.
  void setPrefix(std::string prefix) { lines_ = logger::LineLogger(std::move(prefix), out_); }

 private:
  ReportSink out_;
  logger::LineLogger lines_;
};

// passed says whether the test user logged in; err can be set beside it, when the login worked but
// the group search failed. Both false and empty means that no login was tried.
struct Verdict {
  bool passed = false;
  Error err;
};

// Searches the base DNs in order for the user, tries the password on the first entry found, then
// reports what the user's groups would grant. conn must already be bound, as both searches run on
// it.
Verdict verboseAuthenticate(const LDAPServerConfig& server, const TLSClientSettings* tls, Conn& conn,
                            std::string_view username, std::string_view password, const Report& report) {
  const std::string filter = buildFilter(server.SearchFilter, username);
  std::string userDN;
  for (const std::string& base : server.SearchBaseDNs) {
    report.print(fmt::format("Attempting search {} against DN {}.", quote(filter), base));
    auto entries = conn.Search({.BaseDN = base, .Filter = filter, .SizeLimit = 1});
    if (!entries) {
      if (entries.error().is(ErrNoSuchObject)) {
        report.print(fmt::format("Received 'no such object' when searching {} against DN {}.", quote(filter), base));
        // A base DN that does not exist counts as one without results, so the next is tried. Any
        // other search error ends the check of this server.
        continue;
      }
      report.print(fmt::format("Unexpected error: {}", entries.error()));
      return {false, entries.error()};
    }
    if (entries->empty()) {
      report.print("No results returned from search; continuing...");
      continue;
    }
    userDN = entries->front().DN;
    report.print(fmt::format("Search returned dn: {}.", quote(userDN)));
    report.print(fmt::format("Attempting login with dn {} and provided password.", quote(userDN)));
    // An empty password would be an unauthenticated bind, which servers
    // accept for any DN: refuse it as a login does.
    if (password.empty()) {
      report.print("Error binding: an empty password cannot log in");
      return {false, Error::message("empty password")};
    }
    // The login runs on a second connection. Binding on conn would replace the configured
    // bind-dn's identity with the test user's, and the group search below would run with that
    // user's rights.
    auto login = dialLDAP(server, tls);
    if (!login) {
      report.print(fmt::format("Error dialing: {}", login.error()));
      return {false, login.error()};
    }
    if (Error err = (*login)->Bind(userDN, password)) {
      login->reset();
      report.print(fmt::format("Error binding: {}", err));
      return {false, err};
    }
    login->reset();
    report.print(fmt::format("Login with dn {} and provided password successful!", quote(userDN)));
    // The first entry found decides: later base DNs are not searched, and a failed login above
    // returns instead of trying them.
    break;
  }
  if (userDN.empty()) {
    // No base DN holds the user: the groups of nobody say nothing.
    report.print("user not found");
    return {false, ErrUserNotFound};
  }

  // Groups matter only through these two lists; with both empty the search could change nothing,
  // and the login alone is the result.
  if (server.GroupMappings.empty() && server.AdminGroups.empty()) return {true, {}};
  const std::string membership = buildFilter(server.GroupMembershipSearchFilter, userDN);
  // Collects names across all group base DNs, so a group found under two of them is held once and
  // its effects are reported once.
  std::set<std::string, std::less<>> groups;
  for (const std::string& base : server.GroupSearchBaseDNs) {
    report.print(fmt::format("Searching for groups in base dn {}, with search filter {}.", quote(base),
                             quote(membership)));
    auto entries = conn.Search({.BaseDN = base, .Filter = membership, .Attributes = {server.GroupAttribute}});
    if (!entries) {
      if (entries.error().is(ErrNoSuchObject)) {
        report.print(
            fmt::format("Received 'no such object' when searching {} against DN {}.", quote(membership), base));
        continue;
      }
      report.print(fmt::format("Unexpected error: {}", entries.error()));
      // The login did succeed, hence true, but the error keeps VerboseVerify from stopping here
      // and it goes on to the next server.
      return {true, entries.error()};
    }
    for (const Entry& e : *entries) {
      std::string group = e.firstValue(server.GroupAttribute);
      report.print(fmt::format("Found dn {} to be a member of group {}.", quote(userDN), quote(group)));
      groups.insert(std::move(group));
    }
  }
  for (const std::string& admin : server.AdminGroups) {
    // Names are compared exactly, including case, with the value of GroupAttribute.
    if (!groups.contains(admin)) continue;
    report.print(fmt::format("Would set user with DN {} as admin due to membership in LDAP group {}", quote(userDN),
                             quote(admin)));
  }
  // Mappings are reported one by one: a group mapped to two roles gives two lines.
  for (const LDAPGroupMapping& m : server.GroupMappings) {
    if (!groups.contains(m.Group)) continue;
    report.print(fmt::format("Would apply role {} for user with DN {}, per configured mapping of LDAP group {}.",
                             quote(m.Role), quote(userDN), quote(m.Group)));
  }
  return {true, {}};
}

// Connects and binds with the configured account, then hands the bound connection to
// verboseAuthenticate if there are credentials to test.
Verdict verboseVerifyServer(const LDAPServerConfig& server, const TLSClientSettings* tls, std::string_view username,
                            std::string_view password, Report& report) {
  report.setPrefix(fmt::format("[ldap-verify {}:{}] ", server.Host, server.Port));
  // Puts the general prefix back on every return path, so the caller's next line is not attributed
  // to this server.
  struct RestorePrefix {
    Report& report;
    ~RestorePrefix() { report.setPrefix(std::string(kReportPrefix)); }
  } restore{report};

  auto conn = dialLDAP(server, tls);
  if (!conn) {
    report.print(fmt::format("Error dialing: {}", conn.error()));
    return {false, conn.error()};
  }
  if (server.Security == SecurityStartTLS) report.print("Connection upgraded to TLS");
  if (server.Security == SecurityStartTLSInsecure) {
    report.print("Connection upgraded to TLS, but TLS verification was skipped on request");
  }
  report.print(fmt::format("Attempting bind with configured bind-dn {} and configured bind-password",
                           quote(server.BindDN)));
  if (Error err = (*conn)->Bind(server.BindDN, server.BindPassword)) {
    report.print(fmt::format("Error binding: {}", err));
    return {false, err};
  }
  report.print("Bind successful.");
  // Only both being empty skips the login test. Returning false makes VerboseVerify continue, so a
  // run without credentials tests every configured server.
  if (username.empty() && password.empty()) return {false, {}};
  return verboseAuthenticate(server, tls, **conn, username, password, report);
}

}  // namespace

void ldapService::VerboseVerify(const LDAPConfig& config, std::string_view username, std::string_view password,
                                ReportSink out) {
  Report report(std::move(out));
  if (!config.Enabled) {
    report.print("Configuration has disabled LDAP.");
    return;
  }
  if (username.empty() && password.empty()) {
    report.print("Test credentials not provided. Continuing with connection and bind test.");
  }
  report.print(fmt::format("{} LDAP server(s) configured.", config.Servers.size()));
  for (size_t i = 0; i < config.Servers.size(); ++i) {
    // A copy, because the default security is filled in below and the caller's configuration is
    // const. The later checks on Security rely on that default being set.
    LDAPServerConfig server = config.Servers[i];
    report.print(fmt::format("Attempting server {}:{} ({}/{})", server.Host, server.Port, i + 1,
                             config.Servers.size()));
    if (server.Security.empty()) server.Security = SecurityStartTLS;
    Verdict verdict = verboseVerifyServer(server, tls(), username, password, report);
    // Stops at the first server where the login and group search went through. With three servers,
    // if the first cannot be dialed and the second accepts the user, the third is never contacted.
    if (verdict.passed && verdict.err.ok()) return;
  }
}

}  // namespace korvand::meta::ldap
