// Compiling one user's access list from the state's rules.
#include <algorithm>

#include "meta/data.h"

namespace korvand::meta {

namespace {

// Both lists ascend by name.
bool shareName(const FGARoles& grantRoles, const std::vector<std::string>& userRoles) {
  auto g = grantRoles.begin();
  auto u = userRoles.begin();
  while (g != grantRoles.end() && u != userRoles.end()) {
    if (g->Name < *u) {
      ++g;
    } else if (*u < g->Name) {
      ++u;
    } else {
      return true;
    }
  }
  return false;
}

bool listsUser(const FGAUsers& users, std::string_view name) {
  auto it = std::lower_bound(users.begin(), users.end(), name,
                             [](const FGAUser& u, std::string_view n) { return std::string_view(u.Name) < n; });
  return it != users.end() && it->Name == name;
}

// A restriction that names one tag key twice cannot be added as written. It
// must still protect what it covers: keep each repeated key once, with a
// value condition that every value meets. That covers at least every series
// the rule was written for.
acl::ACE widenRepeatedKeys(acl::ACE entry) {
  auto& tags = entry.Selector.Tags;
  std::stable_sort(tags.begin(), tags.end(), [](const acl::Tag& a, const acl::Tag& b) { return a.Key < b.Key; });
  std::vector<acl::Tag> merged;
  for (auto& t : tags) {
    if (!merged.empty() && merged.back().Key == t.Key) {
      merged.back().Value = acl::fixedMatchFor(acl::EntryKind::Restriction);
      continue;
    }
    merged.push_back(std::move(t));
  }
  tags = std::move(merged);
  return entry;
}

}  // namespace

acl::ACLPtr Data::UserACL(std::string_view name) const {
  if (Restrictions.empty() || isAdminUser(name)) return acl::unrestricted();

  acl::MatchContext context{std::string(name), {}};
  for (const RoleInfo& r : Roles) {
    if (HasUser(r, name)) context.Roles.push_back(r.Name);
  }
  auto list = std::make_shared<acl::ACL>(context);

  for (const meta::Restriction& r : Restrictions) {
    acl::ACE entry = ToACE(r);
    if (list->AddRestriction(entry).is(acl::ErrDuplicateTags)) (void)list->AddRestriction(widenRepeatedKeys(entry));
  }
  for (const meta::Grant& g : Grants) {
    if (shareName(g.Roles, context.Roles) || listsUser(g.Users, name)) {
      (void)list->AddGrant(ToACE(g));  // a grant refused here opens nothing
    }
  }
  return list;
}

}  // namespace korvand::meta
