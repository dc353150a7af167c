// Logins per second through a warm user cache against logins that go to
// the directory every time, both against one local slapd in the same run.
// Rounds alternate between the two so that machine noise hits both alike;
// the medians of the rounds and their ratio are printed. Both paths pay one
// bcrypt operation at cost 10 per login (a comparison from the cache, a new
// hash after the directory bind), so the ratio shows what the directory
// round trips add on top.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "meta/ldap/service.h"
#include "tests/ldap/testing/slapd.h"

namespace {

using namespace korvand;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kLoginsPerRound = 8;

meta::LDAPACL metadata() {
  meta::LDAPACL acl;
  meta::RoleInfo developer{"developer", {}, {}};
  developer.Permissions.Add("db", {meta::ReadDataPermission});
  meta::RoleInfo operatorRole{"operator", {}, {}};
  operatorRole.Permissions.Add("db", {meta::WriteDataPermission});
  acl.Roles = {developer, operatorRole};
  return acl;
}

// Logins per second over one round, or a negative value on a failed login.
double round(meta::ldap::LDAPService& service, const meta::LDAPACL& acl) {
  auto start = Clock::now();
  for (int i = 0; i < kLoginsPerRound; ++i) {
    if (!service.Authenticate("bob", "bob-pw", acl)) return -1;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return kLoginsPerRound / seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  tests::ldap::Slapd slapd;
  if (!slapd.ok()) {
    std::fprintf(stderr, "ldap bench: slapd cannot run here: %s\n", slapd.error().c_str());
    return 1;
  }
  meta::ldap::LDAPConfig config{true, {slapd.server()}};
  auto uncached = meta::ldap::NewLDAPService(nullptr, std::nullopt);
  auto cached = meta::ldap::NewLDAPService(std::make_unique<ldapcache::Cache>(), std::nullopt);
  uncached->SetConfig(config);
  cached->SetConfig(config);
  const meta::LDAPACL acl = metadata();
  // Warms the cache: the first login stores the user, the hash and the roles.
  if (!cached->Authenticate("bob", "bob-pw", acl)) {
    std::fprintf(stderr, "ldap bench: warm-up login failed\n");
    return 1;
  }

  std::vector<double> warm, direct;
  for (int r = 0; r < kRounds; ++r) {
    double d = round(*uncached, acl);
    double w = round(*cached, acl);
    if (d < 0 || w < 0) {
      std::fprintf(stderr, "ldap bench: a login failed in round %d\n", r);
      return 1;
    }
    direct.push_back(d);
    warm.push_back(w);
  }
  double warmMedian = median(warm), directMedian = median(direct);
  std::printf("ldap logins, %d rounds of %d, median logins/s:\n", kRounds, kLoginsPerRound);
  std::printf("  warm cache        %8.2f logins/s  (%.2f ms each)\n", warmMedian, 1000 / warmMedian);
  std::printf("  slapd, uncached   %8.2f logins/s  (%.2f ms each)\n", directMedian, 1000 / directMedian);
  std::printf("  ratio warm/uncached: %.2fx\n", warmMedian / directMedian);
  return 0;
}
