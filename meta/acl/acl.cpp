/*
 * Decides whether a series may be accessed by testing it against restriction and grant entries.
 * Adding an entry first sorts its selector's tags, and the tag comparison relies on that order.
 * Authorising asks the restrictions first and turns to the grants only when a restriction covers
 * the series; an entry checks its permission before its selector.
 */
#include "meta/acl/acl.h"

#include <algorithm>

#include <re2/re2.h>

#include "models/tags.h"

namespace korvand::meta::acl {

namespace {

class RegexMatch final : public Matcher {
 public:
  RegexMatch(std::unique_ptr<RE2> re, bool whole) : re_(std::move(re)), whole_(whole) {}
  bool Match(std::string_view value, const MatchContext&) const override {
    return whole_ ? RE2::FullMatch(value, *re_) : RE2::PartialMatch(value, *re_);
  }

 private:
  std::unique_ptr<const RE2> re_;
  bool whole_;
};

// Sorting has to come before the duplicate check, which compares neighbours only: host, region,
// host becomes host, host, region and is then refused.
Error sortAndCheckTags(Selector& selector) {
  auto& tags = selector.Tags;
  std::stable_sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.Key < b.Key; });
  auto repeated = std::adjacent_find(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.Key == b.Key; });
  if (repeated != tags.end()) return ErrDuplicateTags;
  return {};
}

}  // namespace

MatcherPtr fixedMatchFor(EntryKind kind) {
  static const MatcherPtr matchNothing = std::make_shared<FixedMatch>(false);
  static const MatcherPtr matchEverything = std::make_shared<FixedMatch>(true);
  return kind == EntryKind::Grant ? matchNothing : matchEverything;
}

MatcherPtr makeRegexMatch(std::string_view pattern, EntryKind kind) {
  RE2::Options options;
  // A pattern that fails to compile is answered by the fixed matcher below, so RE2 need not log
  // it.
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) return fixedMatchFor(kind);
  return std::make_shared<RegexMatch>(std::move(re), kind == EntryKind::Grant);
}

bool Selector::Match(std::string_view database, std::string_view measurement, const models::Tags& tags,
                     const MatchContext& context) const {
  if (Database && !Database->MatchString(database, context)) return false;
  if (!Measurement && Tags.empty()) return true;
  if (Measurement && !Measurement->Match(measurement, context)) return false;
  // Selector keys are unique and each one uses up a series tag, so a longer selector cannot match.
  if (Tags.size() > tags.len()) return false;

  // Both lists ascend by key: one merge walk decides.
  std::size_t series = 0;
  // For wanted host, region against dc, host, region, the walk skips dc and then pairs both keys.
  // `series` never moves back, so a selector left unsorted as z, a would miss the series a, z: a
  // is skipped while looking for z and cannot be found again.
  for (const Tag& want : Tags) {
    for (;;) {
      if (series == tags.len()) return false;
      const models::Tag& have = tags[series];
      if (want.Key < have.Key) return false;  // the series lacks this key
      if (want.Key > have.Key) {
        ++series;
        continue;
      }
      if (want.Value && !want.Value->Match(have.Value, context)) return false;
      ++series;
      break;
    }
  }
  return true;
}

bool ACE::Match(std::string_view database, std::string_view measurement, const models::Tags& tags,
                Permission permission, const MatchContext& context) const {
  // An entry with an empty permission list therefore covers nothing, whatever its selector.
  if (std::find(Permissions.begin(), Permissions.end(), permission) == Permissions.end()) return false;
  return Selector.Match(database, measurement, tags, context);
}

Error ACL::AddRestriction(ACE entry) {
  if (Error err = sortAndCheckTags(entry.Selector)) return err;
  restrictions_.push_back(std::move(entry));
  return {};
}

Error ACL::AddGrant(ACE entry) {
  if (Error err = sortAndCheckTags(entry.Selector)) return err;
  grants_.push_back(std::move(entry));
  return {};
}

bool ACL::Authorize(std::string_view database, std::string_view measurement, const models::Tags& tags,
                    Permission permission) const {
  if (Unrestricted()) return true;
  auto covers = [&](const ACE& entry) { return entry.Match(database, measurement, tags, permission, context_); };
  // Grants cannot limit access by themselves: without a covering restriction the answer is already
  // yes. Once one covers the series, a single matching grant outweighs any number of restrictions.
  if (std::none_of(restrictions_.begin(), restrictions_.end(), covers)) return true;
  return std::any_of(grants_.begin(), grants_.end(), covers);
}

const ACLPtr& unrestricted() {
  static const ACLPtr instance = std::make_shared<const ACL>();
  return instance;
}

bool ACL::Unrestricted() const { return this == unrestricted().get(); }

}  // namespace korvand::meta::acl
