// Access lists: one user's compiled restrictions and grants, answering
// whether the user may read or write one series. A list is built once by one
// thread and then shared read-only by any number of threads; `Authorize`
// takes no lock. The shared unrestricted list allows everything and is
// recognised by identity.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace korvand::models {
class Tags;
}

namespace korvand::meta::acl {

inline const ErrorDef ErrDuplicateTags{"duplicate tag key"};

// A permission text; "read" and "write" are the only ones asked for.
using Permission = std::string_view;
inline constexpr Permission Read = "read";
inline constexpr Permission Write = "write";

// Who is asking; handed to every matcher. `Roles` is ascending.
struct MatchContext {
  std::string User;
  std::vector<std::string> Roles;
};

// A compiled name matcher. Implementations are immutable once made.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view value, const MatchContext& context) const = 0;
  bool MatchString(std::string_view value, const MatchContext& context) const { return Match(value, context); }
};
using MatcherPtr = std::shared_ptr<const Matcher>;

// Equal byte for byte; an empty pattern matches only the empty value.
class ExactMatch final : public Matcher {
 public:
  explicit ExactMatch(std::string pattern) : pattern_(std::move(pattern)) {}
  bool Match(std::string_view value, const MatchContext&) const override { return value == pattern_; }
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
};

// Begins with the pattern; an empty pattern matches every value.
class PrefixMatch final : public Matcher {
 public:
  explicit PrefixMatch(std::string pattern) : pattern_(std::move(pattern)) {}
  bool Match(std::string_view value, const MatchContext&) const override { return value.starts_with(pattern_); }
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
};

// Which kind of entry a condition belongs to. A condition that cannot be
// evaluated as written must never widen access: it matches nothing in a
// grant (opens nothing) and everything in a restriction (closes all it can).
enum class EntryKind { Restriction, Grant };

// The fixed answer for a condition that cannot be evaluated as written.
class FixedMatch final : public Matcher {
 public:
  explicit FixedMatch(bool answer) : answer_(answer) {}
  bool Match(std::string_view, const MatchContext&) const override { return answer_; }
  bool answer() const { return answer_; }

 private:
  bool answer_;
};
MatcherPtr fixedMatchFor(EntryKind kind);

// A regular expression (RE2 syntax, linear time on any input). Anchoring is
// chosen so that neither reading narrows access: a grant's pattern must match
// the whole value, a restriction's pattern covers a value it matches anywhere.
// A pattern that does not compile gives the fixed answer of its entry kind.
MatcherPtr makeRegexMatch(std::string_view pattern, EntryKind kind);

struct Tag {
  std::string Key;
  MatcherPtr Value;  // none: any value
};

struct Selector {
  MatcherPtr Database;     // none: any database
  MatcherPtr Measurement;  // none: any measurement
  std::vector<Tag> Tags;   // ascending by key, keys unique, once added to a list

  bool Match(std::string_view database, std::string_view measurement, const models::Tags& tags,
             const MatchContext& context) const;
};

// One access-control entry.
struct ACE {
  acl::Selector Selector;
  std::vector<std::string> Permissions;

  bool Match(std::string_view database, std::string_view measurement, const models::Tags& tags,
             Permission permission, const MatchContext& context) const;
};

class ACL {
 public:
  ACL() = default;
  explicit ACL(MatchContext context) : context_(std::move(context)) {}

  // Sort the entry's tags by key and append it; a repeated key is refused
  // with ErrDuplicateTags and the list is left unchanged.
  Error AddRestriction(ACE entry);
  Error AddGrant(ACE entry);

  // Allowed unless a restriction covers the series for `permission` and no
  // grant for it does too; the unrestricted list allows everything.
  bool Authorize(std::string_view database, std::string_view measurement, const models::Tags& tags,
                 Permission permission) const;

  // Whether this is the shared unrestricted list (by identity).
  bool Unrestricted() const;

  const std::vector<ACE>& restrictions() const { return restrictions_; }
  const std::vector<ACE>& grants() const { return grants_; }
  const MatchContext& context() const { return context_; }

 private:
  std::vector<ACE> restrictions_;
  std::vector<ACE> grants_;
  MatchContext context_;
};
using ACLPtr = std::shared_ptr<const ACL>;

// The one shared list without entries, made at start and never changed.
const ACLPtr& unrestricted();

}  // namespace korvand::meta::acl
