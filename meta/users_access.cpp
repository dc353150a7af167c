/*
 * Answers membership and permission questions about roles, turns users and roles into JSON and
 * back, and drives the one-time build of a user's access list. Role lookups bisect, so member
 * names and roles have to stay ascending and unique. A user answers series checks only from its
 * slot, so setACL or setBuiltACL must run first; until then the answer is no. Slots may be used by
 * several threads at once, and a single atomic state decides who builds and when the list may be
 * read.
 */
#include "meta/users_access.h"

#include <algorithm>

#include "meta/data.h"
#include "meta/access_json.h"
#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"

namespace korvand::meta {

namespace {

// Comparing through string_view spares a std::string for the searched name. The result means
// something only on an ascending vector.
std::vector<std::string>::const_iterator lowerBound(const std::vector<std::string>& names, std::string_view name) {
  return std::lower_bound(names.begin(), names.end(), name,
                          [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
}

bool holds(const ScopedPermissions& permissions, std::string_view resource, Permission p) {
  return permissions.Contains(resource, p);
}

// Resource -> array of permission texts (or numbers, read as they are).
Error readPermissions(const jsonio::Json& object, ScopedPermissions& out) {
  const jsonio::Json* v = jsonio::find(object, "permissions");
  // A missing key and a null both mean no grants, so `out` stays as it was.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) {
    return errorf("json: cannot unmarshal {} into field \"permissions\" of type meta.ScopedPermissions",
                  v->type_name());
  }
  for (const auto& [resource, list] : v->items()) {
    // A null list leaves no entry for its resource, whereas an empty array below does leave one.
    if (list.is_null()) continue;
    if (!list.is_array()) {
      return errorf("json: cannot unmarshal {} into field \"permissions\" of type meta.PermissionsSet",
                    list.type_name());
    }
    std::vector<Permission> values;
    for (const auto& item : list) {
      Permission p = NoPermissions;
      // The item goes back to JSON text so that names and numbers take the same path through one
      // parser. The first bad item ends the read with earlier resources already in `out`; both
      // callers then drop the whole record.
      if (Error err = UnmarshalPermissionJSON(item.dump(), p)) return err;
      values.push_back(p);
    }
    if (values.empty()) {
      // An empty array still names the resource, as decoding a map would.
      out.Add(resource, {NoPermissions});
      // Taking the placeholder out again leaves an entry whose set is empty, so find still returns
      // it.
      out.Delete(resource, {NoPermissions});
      continue;
    }
    out.Add(resource, values);
  }
  return {};
}

}  // namespace

// ---- roles ----

bool HasUser(const RoleInfo& role, std::string_view name) {
  auto it = lowerBound(role.Users, name);
  // The search may stop at the end or at the next larger name: with members a and c, looking for b
  // lands on c. The equality test tells a member from its neighbour.
  return it != role.Users.end() && *it == name;
}

void AddUsers(RoleInfo& role, std::span<const std::string> users) {
  for (const auto& name : users) {
    // Searched afresh for each name, because an insert shifts the elements and invalidates earlier
    // iterators. Adding b to a and c inserts before c.
    auto it = lowerBound(role.Users, name);
    // Also covers a name repeated within `users`: the second one finds the first already inserted.
    if (it != role.Users.end() && *it == name) continue;
    role.Users.insert(it, name);
  }
}

void RemoveUsers(RoleInfo& role, std::span<const std::string> users) {
  for (const auto& name : users) {
    auto it = lowerBound(role.Users, name);
    // A name that is not a member is passed over without an error.
    if (it != role.Users.end() && *it == name) role.Users.erase(it);
  }
}

bool Authorized(const RoleInfo& role, std::string_view user, std::string_view resource, Permission permission) {
  return HasUser(role, user) && holds(role.Permissions, resource, permission);
}

// One and the same role must supply both the membership and the permission; they are not combined
// across roles. An empty list authorizes nobody.
bool Authorized(const RoleInfos& roles, std::string_view user, std::string_view resource, Permission permission) {
  return std::any_of(roles.begin(), roles.end(),
                     [&](const RoleInfo& r) { return Authorized(r, user, resource, permission); });
}

std::pair<size_t, const RoleInfo*> role(const RoleInfos& roles, std::string_view name) {
  auto it = std::lower_bound(roles.begin(), roles.end(), name,
                             [](const RoleInfo& r, std::string_view n) { return std::string_view(r.Name) < n; });
  size_t pos = static_cast<size_t>(it - roles.begin());
  // With roles a and b, the name c gives position 2 and nullptr, and inserting there keeps the
  // order. The pointer aims into `roles` and does not outlive a change that moves its elements.
  return {pos, it != roles.end() && it->Name == name ? &*it : nullptr};
}

// ---- JSON ----

void writeJSON(jsonio::Writer& w, const ScopedPermissions& permissions) {
  w.beginObject();
  for (const auto& [resource, set] : permissions.entries()) {
    w.key(resource).beginArray();
    // A value without a text of its own is written as NoPermissions, so its number does not
    // survive a round trip.
    for (Permission p : set.values()) w.string(PermissionString(p));
    w.endArray();
  }
  w.endObject();
}

void writeJSON(jsonio::Writer& w, const UserInfo& user) {
  w.beginObject().key("name").string(user.Name).key("hash").string(user.Hash);
  // Without grants the key is left out, which readPermissions takes as an empty set.
  if (!user.Permissions.empty()) {
    w.key("permissions");
    writeJSON(w, user.Permissions);
  }
  w.endObject();
}

void writeJSON(jsonio::Writer& w, const RoleInfo& role) {
  w.beginObject().key("name").string(role.Name);
  if (!role.Permissions.empty()) {
    w.key("permissions");
    writeJSON(w, role.Permissions);
  }
  if (!role.Users.empty()) {
    w.key("users").beginArray();
    for (const auto& u : role.Users) w.string(u);
    w.endArray();
  }
  w.endObject();
}

Result<UserInfo> userFromJSON(std::string_view body) {
  auto json = parseRecordJSON(body, "meta.UserInfo");
  if (!json) return fail(json.error());
  UserInfo u;
  // A body of JSON null gives an empty record, not an error.
  if (json->is_null()) return u;
  if (Error err = jsonio::read(*json, "name", u.Name)) return fail(err);
  if (Error err = jsonio::read(*json, "hash", u.Hash)) return fail(err);
  if (Error err = readPermissions(*json, u.Permissions)) return fail(err);
  return u;
}

Result<RoleInfo> roleFromJSON(std::string_view body) {
  auto json = parseRecordJSON(body, "meta.RoleInfo");
  if (!json) return fail(json.error());
  RoleInfo r;
  if (json->is_null()) return r;
  if (Error err = jsonio::read(*json, "name", r.Name)) return fail(err);
  if (Error err = readPermissions(*json, r.Permissions)) return fail(err);
  if (Error err = jsonio::read(*json, "users", r.Users)) return fail(err);
  return r;
}

// ---- the cached access list ----

namespace {
// Counts builds over all slots of the process. Relaxed order is enough because no other data is
// read on the strength of this number.
std::atomic<uint64_t> builds{0};
}  // namespace

uint64_t userACLBuilds() { return builds.load(std::memory_order_relaxed); }

std::shared_ptr<UserACLSlot> newUserACLSlot() { return std::make_shared<UserACLSlot>(); }

void buildACLOnce(UserACLSlot& slot, const std::function<acl::ACLPtr()>& build) {
  // Loops because a waiter may wake to a failed build; it then finds the slot not built and
  // competes to build it.
  for (;;) {
    // Set anew in each round, since a failed exchange overwrites it with the state it found, and
    // the test after this branch reads that.
    uint32_t expected = UserACLSlot::kNotBuilt;
    if (slot.state.compare_exchange_strong(expected, UserACLSlot::kBuilding, std::memory_order_acq_rel)) {
      try {
        slot.list = build();
      } catch (...) {
        // Back to "not built", or every later lookup would wait forever for
        // a list nobody builds; a woken waiter tries the build itself.
        slot.state.store(UserACLSlot::kNotBuilt, std::memory_order_release);
        slot.state.notify_all();
        throw;
      }
      // Counted after the build succeeds and before the list is published, so a caller that finds
      // the list built also finds it counted.
      builds.fetch_add(1, std::memory_order_relaxed);
      slot.state.store(UserACLSlot::kBuilt, std::memory_order_release);
      slot.state.notify_all();
      return;
    }
    // The failed exchange loaded the state with acquire order, so the list is visible to the
    // caller on return.
    if (expected == UserACLSlot::kBuilt) return;
    // Someone else is building: wait for the finished list or its failure.
    slot.state.wait(UserACLSlot::kBuilding, std::memory_order_acquire);
  }
}

void setACL(const UserInfo& user, const Data& state) {
  if (user.acl == nullptr) return;  // a moved-from record
  // The record is const, yet its slot can be filled because it is reached through a pointer.
  // Capturing by reference is enough, as the function runs before this call returns.
  buildACLOnce(*user.acl, [&] { return state.UserACL(user.Name); });
}

// Skips the building step and wakes no waiters, so it is for a record that no other thread uses
// yet. A moved-from record gets a new slot first, and the build count does not change.
void setBuiltACL(UserInfo& user, acl::ACLPtr list) {
  if (!user.acl) user.acl = newUserACLSlot();
  user.acl->list = std::move(list);
  user.acl->state.store(UserACLSlot::kBuilt, std::memory_order_release);
}

namespace {
// Null for a moved-from record, an unfinished list or a null list set from elsewhere; the checks
// below turn each of these into a no.
const acl::ACL* builtList(const UserInfo& user) { return user.acl ? user.acl->built() : nullptr; }
}  // namespace

bool UserInfo::AuthorizeSeriesRead(std::string_view database, std::string_view measurement,
                                   const models::Tags& tags) const {
  const acl::ACL* list = builtList(*this);
  return list != nullptr && list->Authorize(database, measurement, tags, acl::Read);
}

bool UserInfo::AuthorizeSeriesWrite(std::string_view database, std::string_view measurement,
                                    const models::Tags& tags) const {
  const acl::ACL* list = builtList(*this);
  return list != nullptr && list->Authorize(database, measurement, tags, acl::Write);
}

bool UserInfo::AuthorizeUnrestricted() const {
  const acl::ACL* list = builtList(*this);
  return list != nullptr && list->Unrestricted();
}

bool UserInfo::IsOpen() const { return AuthorizeUnrestricted(); }

}  // namespace korvand::meta
