// Fine-grained access rules: restrictions protect the series their selector
// matches, grants open protected series to users and roles. Besides the
// records: validation with its fixed messages and order, the canonical tag
// text that tells two selectors apart, the sorted role and user lists, deep
// copies, the JSON forms of the ACL endpoints, the ACL views, and the
// compilation of a rule into an access-list entry. Pure functions on values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meta/acl/acl.h"
#include "meta/users_access.h"
#include "pkg/errors/errors.h"

namespace korvand::jsonio {
class Writer;
}

namespace korvand::meta {

// "exact", "prefix", "dynamic" or "regex".
using MatchString = std::string;

// How one name (database or measurement) is matched; both fields empty
// places no limit. `Kind` is the match kind (JSON key "match"); a member may
// not share its class's name.
struct Match {
  MatchString Kind;
  std::string Value;
  bool operator==(const Match&) const = default;
};

struct Tag {
  std::string Key;
  MatchString Match;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

using Tags = std::vector<Tag>;

struct Selector {
  meta::Match Database;
  meta::Match Measurement;
  std::vector<Tag> Tags;  // kept in the order given
  bool operator==(const Selector&) const = default;
};

struct FGARole {
  std::string Name;
  bool operator==(const FGARole&) const = default;
};
using FGARoles = std::vector<FGARole>;

struct FGAUser {
  std::string Name;
  bool operator==(const FGAUser&) const = default;
};
using FGAUsers = std::vector<FGAUser>;

struct Grant {
  uint64_t ID = 0;
  meta::Selector Selector;
  std::vector<std::string> Permissions;  // "read" and/or "write"
  FGARoles Roles;
  FGAUsers Users;
  bool operator==(const Grant&) const = default;
};

struct Restriction {
  uint64_t ID = 0;
  meta::Selector Selector;
  std::vector<std::string> Permissions;
  bool operator==(const Restriction&) const = default;
};

// ---- validation ----
Error ValidateMatchString(std::string_view kind);
Error ValidateMatch(const Match& m);
Error ValidateSelector(const Selector& s);
Error validateFGAPermissions(std::span<const std::string> permissions);
Error ValidateGrant(const Grant& g);
Error ValidateRestriction(const Restriction& r);

// "key=value" of each tag, sorted and joined by blanks; kinds play no part.
std::string TagsKey(const Tags& tags);
// Same database and measurement match, same canonical tag text.
bool SelectorMatches(const Selector& a, const Selector& b);

// One record a name, ascending, repeats kept.
FGARoles newFGARoles(std::span<const std::string> names);
FGAUsers newFGAUsers(std::span<const std::string> names);
std::vector<std::string> Names(const FGARoles& roles);
std::vector<std::string> Names(const FGAUsers& users);

// ---- views ----

// Every rule of a state, as the ACL endpoints list them. The lists are
// copies, so the view stays valid after its state is dropped.
struct ACL {
  std::vector<meta::Grant> Grants;              // ascending ID
  std::vector<meta::Restriction> Restrictions;  // ascending ID

  const meta::Grant* Grant(uint64_t id) const;
  const meta::Restriction* Restriction(uint64_t id) const;
};

// What the directory service needs to give its users permissions and lists.
struct LDAPACL {
  RoleInfos Roles;
  std::vector<meta::Grant> Grants;
  std::vector<meta::Restriction> Restrictions;
};

// ---- JSON forms ----
void writeJSON(jsonio::Writer& w, const Grant& g);
void writeJSON(jsonio::Writer& w, const Restriction& r);
void writeJSON(jsonio::Writer& w, const ACL& acl);
std::string toJSON(const Grant& g);
std::string toJSON(const Restriction& r);
std::string toJSON(const ACL& acl);
// Keys match whatever their letter case; unknown keys are ignored. Role and
// user lists keep the order given.
Result<Grant> grantFromJSON(std::string_view body);
Result<Restriction> restrictionFromJSON(std::string_view body);

// ---- compilation into access-list entries ----

// "exact" and "prefix" compile to their matchers, "regex" to a regular
// expression; a database or measurement with neither kind nor value gives
// none (no limit). Anything else gets the fixed answer of `kind`, so that it
// never widens access.
acl::MatcherPtr ACLMatcher(const Match& m, acl::EntryKind kind);
acl::Tag ACLTag(const Tag& t, acl::EntryKind kind);
std::vector<acl::Tag> ACLTags(const Tags& tags, acl::EntryKind kind);
acl::ACE ToACE(const Restriction& r);
acl::ACE ToACE(const Grant& g);

}  // namespace korvand::meta
