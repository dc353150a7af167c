/*
 * Validates grants and restrictions, reads and writes them as JSON, and compiles their selectors
 * into access-control entries. The three jobs are separate: the functions that read JSON do not
 * call the validators, so match kinds and permissions remain unchecked until ValidateGrant or
 * ValidateRestriction runs. Both rule types go through the same selector code, and what differs is
 * a grant's roles and users and the entry kind passed to the matchers. The ACL lookups search
 * their lists by ID and need them sorted.
 */
#include "meta/grants_access.h"

#include <algorithm>

#include <fmt/format.h>

#include "meta/access_json.h"
#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"
#include "pkg/strconv/strconv.h"

namespace korvand::meta {

namespace {

// ValidateMatchString names these by index in its message, so a change in their number has to be
// carried over there.
constexpr std::string_view kMatchKinds[] = {"exact", "prefix", "dynamic", "regex"};

// Wraps each name in a record and orders the records by name; duplicates are kept.
template <typename Named>
std::vector<Named> sortedByName(std::span<const std::string> names) {
  std::vector<Named> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(Named{n});
  std::stable_sort(out.begin(), out.end(), [](const Named& a, const Named& b) { return a.Name < b.Name; });
  return out;
}

template <typename Named>
std::vector<std::string> namesOf(const std::vector<Named>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& n : list) out.push_back(n.Name);
  return out;
}

// Binary search, so `rules` must be in ascending ID order. It finds the first ID not below the
// wanted one, hence the equality test: with IDs 1 and 3, a search for 2 lands on 3 and must give
// null. The pointer leads into the vector and is good only until that changes.
template <typename Rule>
const Rule* findByID(const std::vector<Rule>& rules, uint64_t id) {
  auto it = std::lower_bound(rules.begin(), rules.end(), id, [](const Rule& r, uint64_t v) { return r.ID < v; });
  return it != rules.end() && it->ID == id ? &*it : nullptr;
}

// The matcher of a kind that is set; nothing else may widen access.
acl::MatcherPtr kindMatcher(std::string_view kind, const std::string& value, acl::EntryKind entry) {
  if (kind == "exact") return std::make_shared<acl::ExactMatch>(value);
  if (kind == "prefix") return std::make_shared<acl::PrefixMatch>(value);
  if (kind == "regex") return acl::makeRegexMatch(value, entry);
  // Reached by every kind without a branch above, "dynamic" and the empty kind included; the entry
  // kind alone decides what is returned.
  return acl::fixedMatchFor(entry);
}

// ---- JSON ----

void writeMatch(jsonio::Writer& w, const Match& m) {
  w.beginObject();
  if (!m.Kind.empty()) w.key("match").string(m.Kind);
  if (!m.Value.empty()) w.key("value").string(m.Value);
  w.endObject();
}

// Writes into an object that the caller has opened. Database and measurement appear even when
// blank, as {}, while an empty tag list is left out. readSelector takes a missing "tags" as an
// empty list, so nothing is lost.
void writeSelector(jsonio::Writer& w, const Selector& s) {
  w.key("database");
  writeMatch(w, s.Database);
  w.key("measurement");
  writeMatch(w, s.Measurement);
  if (s.Tags.empty()) return;
  w.key("tags").beginArray();
  for (const Tag& t : s.Tags) {
    w.beginObject();
    if (!t.Key.empty()) w.key("key").string(t.Key);
    if (!t.Match.empty()) w.key("match").string(t.Match);
    if (!t.Value.empty()) w.key("value").string(t.Value);
    w.endObject();
  }
  w.endArray();
}

void writeStrings(jsonio::Writer& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

template <typename Named>
void writeNamed(jsonio::Writer& w, std::string_view key, const std::vector<Named>& list) {
  // No key at all for an empty list; readNamed turns the missing key back into an empty list.
  if (list.empty()) return;
  w.key(key).beginArray();
  for (const auto& n : list) w.beginObject().key("Name").string(n.Name).endObject();
  w.endArray();
}

// Serves every type mismatch, arrays included: a string under "roles" gives `json: cannot
// unmarshal string into field "roles" of type meta.FGARoles`.
Error notAnObject(const jsonio::Json& v, std::string_view key, std::string_view type) {
  return errorf("json: cannot unmarshal {} into field \"{}\" of type {}", v.type_name(), key, type);
}

// The object member `key`, or nullptr when absent or null; anything but an
// object is refused.
Result<const jsonio::Json*> member(const jsonio::Json& object, std::string_view key, jsonio::Json::value_t want,
                                   std::string_view type) {
  const jsonio::Json* v = jsonio::find(object, key);
  // A result holding nullptr is a success, so callers test the result first and the pointer
  // second.
  if (v == nullptr || v->is_null()) return nullptr;
  // `want` decides which type passes; the tags, roles and users ask for an array here.
  if (v->type() != want) return fail(notAnObject(*v, key, type));
  return v;
}

Error readMatch(const jsonio::Json& object, std::string_view key, Match& out) {
  auto v = member(object, key, jsonio::Json::value_t::object, "meta.Match");
  if (!v) return v.error();
  // An absent matcher leaves `out` as it was, which is blank because both record readers start
  // from a new record.
  if (*v == nullptr) return {};
  if (Error err = jsonio::read(**v, "match", out.Kind)) return err;
  return jsonio::read(**v, "value", out.Value);
}

Error readSelector(const jsonio::Json& object, Selector& out) {
  if (Error err = readMatch(object, "database", out.Database)) return err;
  if (Error err = readMatch(object, "measurement", out.Measurement)) return err;
  auto tags = member(object, "tags", jsonio::Json::value_t::array, "meta.Tags");
  if (!tags) return tags.error();
  // Cleared before the test for absence, so that missing tags mean none and not whatever `out`
  // held before.
  out.Tags.clear();
  if (*tags == nullptr) return {};
  for (const auto& item : **tags) {
    // A null item counts as a blank tag and not as an error. Two of them would later fail
    // ValidateSelector, as both have the empty key.
    if (item.is_null()) {
      out.Tags.push_back(Tag{});
      continue;
    }
    if (!item.is_object()) return notAnObject(item, "tags", "meta.Tag");
    Tag t;
    if (Error err = jsonio::read(item, "key", t.Key)) return err;
    if (Error err = jsonio::read(item, "match", t.Match)) return err;
    if (Error err = jsonio::read(item, "value", t.Value)) return err;
    out.Tags.push_back(std::move(t));
  }
  return {};
}

template <typename Named>
Error readNamed(const jsonio::Json& object, std::string_view key, std::string_view type, std::vector<Named>& out) {
  auto list = member(object, key, jsonio::Json::value_t::array, type);
  if (!list) return list.error();
  out.clear();
  if (*list == nullptr) return {};
  for (const auto& item : **list) {
    Named n;
    // A null item becomes a record with an empty name, in line with the blank tag in readSelector.
    if (!item.is_null()) {
      if (!item.is_object()) return notAnObject(item, key, type);
      if (Error err = jsonio::read(item, "Name", n.Name)) return err;
    }
    out.push_back(std::move(n));
  }
  return {};
}

}  // namespace

// ---- validation ----

Error ValidateMatchString(std::string_view kind) {
  // The comparison is exact, so an empty kind fails too; ValidateMatch relies on this to refuse a
  // value that has no kind.
  if (std::find(std::begin(kMatchKinds), std::end(kMatchKinds), kind) != std::end(kMatchKinds)) return {};
  return errorf("invalid match value {}.  available match values are {}, {}, {}, or {}", strconv::quote(kind),
                strconv::quote(kMatchKinds[0]), strconv::quote(kMatchKinds[1]), strconv::quote(kMatchKinds[2]),
                strconv::quote(kMatchKinds[3]));
}

// Both fields empty means no limit and passes. A value needs a known kind, and a kind without a
// value is refused whatever it is.
Error ValidateMatch(const Match& m) {
  if (m.Kind.empty() && m.Value.empty()) return {};
  if (!m.Value.empty()) return ValidateMatchString(m.Kind);
  return Error::message("value can not be blank");
}

Error ValidateSelector(const Selector& s) {
  if (Error err = ValidateMatch(s.Database)) return errorf("invalid database matcher: {}", err);
  if (Error err = ValidateMatch(s.Measurement)) return errorf("invalid measurement matcher: {}", err);
  // Sorting views of the keys puts equal ones side by side without copying strings or disturbing
  // the order of the tags. Only keys count, so host=a and host=b in one selector are duplicates.
  // The views point into `s`, which outlives them.
  std::vector<std::string_view> keys;
  keys.reserve(s.Tags.size());
  for (const Tag& t : s.Tags) keys.push_back(t.Key);
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return acl::ErrDuplicateTags;
  return {};
}

Error validateFGAPermissions(std::span<const std::string> permissions) {
  if (permissions.empty()) return Error::message("invalid permissions - need at least one permission");
  for (const auto& p : permissions) {
    if (p != acl::Read && p != acl::Write) {
      return errorf("invalid permission {} - valid permissions are \"read\" or \"write\"", strconv::quote(p));
    }
  }
  // Each entry is known to be read or write by now, so three or more must contain a repeat, and
  // for two a direct comparison is enough.
  if (permissions.size() > 2 || (permissions.size() == 2 && permissions[0] == permissions[1])) {
    return errorf("duplicate permission specified [{}]", fmt::join(permissions, " "));
  }
  return {};
}

Error ValidateGrant(const Grant& g) {
  // The selector is checked first, so its error is the one reported when the permissions are wrong
  // as well.
  if (Error err = ValidateSelector(g.Selector)) return err;
  return validateFGAPermissions(g.Permissions);
}

Error ValidateRestriction(const Restriction& r) {
  if (Error err = ValidateSelector(r.Selector)) return err;
  return validateFGAPermissions(r.Permissions);
}

// Builds a text that does not depend on tag order: b=2 and a=1 give "a=1 b=2", as do the same tags
// the other way round. Only key and value go into it.
std::string TagsKey(const Tags& tags) {
  std::vector<std::string> parts;
  parts.reserve(tags.size());
  for (const Tag& t : tags) parts.push_back(t.Key + "=" + t.Value);
  std::sort(parts.begin(), parts.end());
  return fmt::format("{}", fmt::join(parts, " "));
}

// Database and measurement must agree in kind and value, while tags are compared through TagsKey,
// so selectors that list the same tags in another order match.
bool SelectorMatches(const Selector& a, const Selector& b) {
  return a.Database == b.Database && a.Measurement == b.Measurement && TagsKey(a.Tags) == TagsKey(b.Tags);
}

FGARoles newFGARoles(std::span<const std::string> names) { return sortedByName<FGARole>(names); }
FGAUsers newFGAUsers(std::span<const std::string> names) { return sortedByName<FGAUser>(names); }
std::vector<std::string> Names(const FGARoles& roles) { return namesOf(roles); }
std::vector<std::string> Names(const FGAUsers& users) { return namesOf(users); }

// ---- views ----

const meta::Grant* ACL::Grant(uint64_t id) const { return findByID(Grants, id); }
// Null for an unknown ID; the pointer leads into the view's own list and must not outlive it.
const meta::Restriction* ACL::Restriction(uint64_t id) const { return findByID(Restrictions, id); }

// ---- JSON ----

void writeJSON(jsonio::Writer& w, const Grant& g) {
  w.beginObject().key("id").unsignedInteger(g.ID);
  writeSelector(w, g.Selector);
  if (!g.Permissions.empty()) {
    w.key("permissions");
    writeStrings(w, g.Permissions);
  }
  writeNamed(w, "roles", g.Roles);
  writeNamed(w, "users", g.Users);
  w.endObject();
}

void writeJSON(jsonio::Writer& w, const Restriction& r) {
  w.beginObject().key("id").unsignedInteger(r.ID);
  writeSelector(w, r.Selector);
  // Unlike in a grant, this key is written even for an empty list. The array is closed only when
  // the call below reports that it was opened.
  w.key("permissions");
  if (w.beginArrayOrNull(r.Permissions.empty())) {
    for (const auto& p : r.Permissions) w.string(p);
    w.endArray();
  }
  w.endObject();
}

void writeJSON(jsonio::Writer& w, const ACL& view) {
  w.beginObject();
  // Each list appears only when it has entries, so an empty view is written as {}.
  if (!view.Grants.empty()) {
    w.key("grants").beginArray();
    for (const auto& g : view.Grants) writeJSON(w, g);
    w.endArray();
  }
  if (!view.Restrictions.empty()) {
    w.key("restrictions").beginArray();
    for (const auto& r : view.Restrictions) writeJSON(w, r);
    w.endArray();
  }
  w.endObject();
}

std::string toJSON(const Grant& g) {
  jsonio::Writer w;
  writeJSON(w, g);
  return w.take();
}

std::string toJSON(const Restriction& r) {
  jsonio::Writer w;
  writeJSON(w, r);
  return w.take();
}

std::string toJSON(const ACL& view) {
  jsonio::Writer w;
  writeJSON(w, view);
  return w.take();
}

Result<Grant> grantFromJSON(std::string_view body) {
  auto json = parseRecordJSON(body, "meta.Grant");
  if (!json) return fail(json.error());
  Grant g;
  // A JSON null is accepted and gives a default grant with ID 0 and no fields set.
  if (json->is_null()) return g;
  if (Error err = jsonio::read(*json, "id", g.ID)) return fail(err);
  if (Error err = readSelector(*json, g.Selector)) return fail(err);
  if (Error err = jsonio::read(*json, "permissions", g.Permissions)) return fail(err);
  // The type name serves only the error text for a value of the wrong type.
  if (Error err = readNamed(*json, "roles", "meta.FGARoles", g.Roles)) return fail(err);
  if (Error err = readNamed(*json, "users", "meta.FGAUsers", g.Users)) return fail(err);
  return g;
}

// Follows the steps of grantFromJSON, including the rule for null, without roles and users. The
// first field that fails ends the reading, and the half-filled record is dropped.
Result<Restriction> restrictionFromJSON(std::string_view body) {
  auto json = parseRecordJSON(body, "meta.Restriction");
  if (!json) return fail(json.error());
  Restriction r;
  if (json->is_null()) return r;
  if (Error err = jsonio::read(*json, "id", r.ID)) return fail(err);
  if (Error err = readSelector(*json, r.Selector)) return fail(err);
  if (Error err = jsonio::read(*json, "permissions", r.Permissions)) return fail(err);
  return r;
}

// ---- compilation ----

acl::MatcherPtr ACLMatcher(const Match& m, acl::EntryKind kind) {
  // Null stands for no limit on this name, and only a wholly blank match earns it. A value without
  // a kind goes on to kindMatcher and gets the fixed matcher, so an incomplete rule is not taken
  // for an unlimited one.
  if (m.Kind.empty() && m.Value.empty()) return nullptr;
  return kindMatcher(m.Kind, m.Value, kind);
}

// There is no shortcut for blank fields as in ACLMatcher: a tag without kind and value still goes
// through kindMatcher.
acl::Tag ACLTag(const Tag& t, acl::EntryKind kind) { return acl::Tag{t.Key, kindMatcher(t.Match, t.Value, kind)}; }

std::vector<acl::Tag> ACLTags(const Tags& tags, acl::EntryKind kind) {
  std::vector<acl::Tag> out;
  out.reserve(tags.size());
  for (const Tag& t : tags) out.push_back(ACLTag(t, kind));
  return out;
}

namespace {
// One entry kind is passed to all matchers of the selector, so database, measurement and tags fall
// back in the same way.
acl::ACE toACE(const Selector& s, const std::vector<std::string>& permissions, acl::EntryKind kind) {
  return acl::ACE{acl::Selector{ACLMatcher(s.Database, kind), ACLMatcher(s.Measurement, kind), ACLTags(s.Tags, kind)},
                  permissions};
}
}  // namespace

acl::ACE ToACE(const Restriction& r) { return toACE(r.Selector, r.Permissions, acl::EntryKind::Restriction); }
// Only the selector and permissions are handed on. Whom the grant serves has to be taken from its
// Roles and Users.
acl::ACE ToACE(const Grant& g) { return toACE(g.Selector, g.Permissions, acl::EntryKind::Grant); }

}  // namespace korvand::meta
