// What the access-control code knows about users and roles beyond their
// fields: role membership, per-role permission checks, the JSON forms of the
// user and role listings, and the user's cached access list (`UserACLSlot`).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "meta/acl/acl.h"
#include "meta/users.h"
#include "pkg/errors/errors.h"

namespace korvand::jsonio {
class Writer;
}

namespace korvand::meta {

class Data;

// Renaming a role onto another role's name would break the sorted, unique
// role list that lookups bisect.
inline const ErrorDef ErrRoleExists{"role already exists"};

// ---- roles ----
bool HasUser(const RoleInfo& role, std::string_view name);
// Adds each name not yet a member; members stay ascending and unique.
void AddUsers(RoleInfo& role, std::span<const std::string> users);
void RemoveUsers(RoleInfo& role, std::span<const std::string> users);
// `user` is a member and the role holds `permission` on `resource` (or, for a
// database, at the cluster scope).
bool Authorized(const RoleInfo& role, std::string_view user, std::string_view resource, Permission permission);
bool Authorized(const RoleInfos& roles, std::string_view user, std::string_view resource, Permission permission);
// Position where `name` is or would be, and the role or nullptr.
std::pair<size_t, const RoleInfo*> role(const RoleInfos& roles, std::string_view name);

// ---- JSON forms ----
void writeJSON(jsonio::Writer& w, const ScopedPermissions& permissions);
void writeJSON(jsonio::Writer& w, const UserInfo& user);
void writeJSON(jsonio::Writer& w, const RoleInfo& role);
Result<UserInfo> userFromJSON(std::string_view body);
Result<RoleInfo> roleFromJSON(std::string_view body);

// ---- the cached access list ----

// State goes 0 (not built) -> 1 (being built) -> 2 (built), never back. The
// builder writes `list` before it stores 2 with release order; readers load
// the state with acquire order before they read `list`.
struct UserACLSlot {
  static constexpr uint32_t kNotBuilt = 0, kBuilding = 1, kBuilt = 2;
  std::atomic<uint32_t> state{kNotBuilt};
  acl::ACLPtr list;

  // The list once built, else nullptr.
  const acl::ACL* built() const {
    return state.load(std::memory_order_acquire) == kBuilt ? list.get() : nullptr;
  }
};

// Builds `user`'s list against `state` exactly once. A caller that finds the
// list being built waits until it is: answering from a half-built list would
// deny an authorized user.
void setACL(const UserInfo& user, const Data& state);

// How many access lists this process has built from a state: a build is
// the expensive step that the slot makes happen once per user and state.
uint64_t userACLBuilds();

// The list of a record built elsewhere (the directory service's users).
void setBuiltACL(UserInfo& user, acl::ACLPtr list);

}  // namespace korvand::meta
