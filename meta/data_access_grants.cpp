// The state's operations on grants and restrictions. They run only inside
// the state machine on a private copy; a failure returns before anything
// changes, so the lists and counters stay as they were.
#include <algorithm>

#include <fmt/format.h>

#include "meta/data.h"

namespace korvand::meta {

namespace {

// The outer brace pairs are escapes for literal braces, so kind "exact" with value "db" prints as
// {exact db} and an empty match as { }.
std::string matchText(const Match& m) { return fmt::format("{{{} {}}}", m.Kind, m.Value); }

Error duplicateSelector(std::string_view kind, const Selector& s) {
  return errorf("existing {} already defined for database {}, measurement {}, tags {}", kind, matchText(s.Database),
                matchText(s.Measurement), TagsKey(s.Tags));
}

template <typename Rule>
size_t lowerBoundID(const std::vector<Rule>& rules, uint64_t id) {
  // The binary search needs the list ascending by ID. It returns rules.size() when no ID reaches
  // the wanted one, and otherwise possibly a neighbour, so callers test both the bound and the ID.
  return static_cast<size_t>(
      std::lower_bound(rules.begin(), rules.end(), id, [](const Rule& r, uint64_t v) { return r.ID < v; }) -
      rules.begin());
}

// The stored rule of that ID made this state's own, or nullptr (nothing copied).
template <typename Rule>
Rule* ownRule(SharedList<Rule>& rules, uint64_t id) {
  size_t at = lowerBoundID(rules.items(), id);
  // The test reads through a const view; the non-const index below is what makes the rule this
  // state's own.
  if (at == rules.size() || std::as_const(rules)[at].ID != id) return nullptr;
  return &rules[at];
}

// Duplicate selector first, then the rule's own validation; both before any change.
template <typename Rule>
Error checkNew(const std::vector<Rule>& stored, const Rule& rule, std::string_view kind, Error (*validate)(const Rule&)) {
  for (const Rule& existing : stored) {
    if (SelectorMatches(rule.Selector, existing.Selector)) return duplicateSelector(kind, rule.Selector);
  }
  return validate(rule);
}

template <typename Rule>
void removeID(SharedList<Rule>& rules, uint64_t id) {
  size_t at = lowerBoundID(rules.items(), id);
  if (at != rules.size() && std::as_const(rules)[at].ID == id) rules.erase(rules.items().begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

Error Data::CreateGrant(meta::Grant grant) {
  if (Error err = checkNew(Grants.items(), grant, "grant", &ValidateGrant)) return err;
  // The counter moves after the checks have passed, so a refused grant uses up no ID. The new ID
  // is the highest so far, which lets push_back keep the order lowerBoundID needs.
  grant.ID = ++MaxGrantID;
  Grants.push_back(std::move(grant));
  // Access lists built for users before this change would still answer by the old rules, so the
  // user records must be renewed after the list has changed.
  ownUserRecords();
  return {};
}

Error Data::UpdateGrant(const meta::Grant& grant) {
  // Validation comes before the look-up, so an invalid grant with an unknown ID gets the
  // validation error. Selectors of other grants are not compared here, unlike in CreateGrant.
  if (Error err = ValidateGrant(grant)) return err;
  Grant* it = ownRule(Grants, grant.ID);
  if (it == nullptr) return errorf("unable to find grant for ID {}", grant.ID);
  // The fields are replaced, not merged, and the ID is left alone, so the grant keeps its place in
  // the order.
  it->Selector = grant.Selector;
  it->Permissions = grant.Permissions;
  it->Roles = grant.Roles;
  it->Users = grant.Users;
  ownUserRecords();
  return {};
}

Error Data::DeleteGrant(uint64_t id) {
  // An ID that is not stored leaves the list as it is and is no error.
  removeID(Grants, id);
  ownUserRecords();
  return {};
}

Error Data::CreateRestriction(meta::Restriction restriction) {
  if (Error err = checkNew(Restrictions.items(), restriction, "restriction", &ValidateRestriction)) return err;
  // Restrictions count on their own counter, so a grant and a restriction can carry the same ID.
  restriction.ID = ++MaxRestrictionID;
  Restrictions.push_back(std::move(restriction));
  ownUserRecords();
  return {};
}

Error Data::UpdateRestriction(const meta::Restriction& restriction) {
  if (Error err = ValidateRestriction(restriction)) return err;
  Restriction* it = ownRule(Restrictions, restriction.ID);
  if (it == nullptr) {
    return errorf("unable to find Restriction for ID {}", restriction.ID);
  }
  it->Selector = restriction.Selector;
  it->Permissions = restriction.Permissions;
  ownUserRecords();
  return {};
}

Error Data::DeleteRestriction(uint64_t id) {
  removeID(Restrictions, id);
  ownUserRecords();
  return {};
}

meta::ACL Data::ACL() const { return meta::ACL{Grants, Restrictions}; }

meta::LDAPACL Data::LDAPACL() const { return meta::LDAPACL{Roles, Grants, Restrictions}; }

}  // namespace korvand::meta
