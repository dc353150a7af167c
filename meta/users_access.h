// The cluster's users and roles: the records as the cluster state holds them,
// role membership, per-role permission checks, the JSON forms of the user and
// role listings, and the user's cached access list (`UserACLSlot`). The
// state's operations on them belong to `Data` (data.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meta/acl/acl.h"
#include "meta/permissions.h"
#include "pkg/errors/errors.h"
#include "query/fine_authorizer.h"
#include "services/meta/user.h"

namespace korvand::jsonio {
class Writer;
}

namespace korvand::meta {

// A user's compiled access list and its build state. Defined and managed by
// the access-control code, which alone creates, fills and reads it.
struct UserACLSlot;
// Every user record starts with its own empty slot (access list not built).
std::shared_ptr<UserACLSlot> newUserACLSlot();

struct UserInfo : services::meta::User, query::FineAuthorizer {
  std::string Name;
  std::string Hash;  // bcrypt hash of the password
  ScopedPermissions Permissions;
  // The built access list, owned by the access-control code. A copy of a
  // user never carries it: a list is compiled against one state's grants and
  // restrictions and must not leak into another state.
  // Never null except in a moved-from record: a published record's list is
  // built in place, so the slot must exist before the record is shared.
  std::shared_ptr<UserACLSlot> acl = newUserACLSlot();

  UserInfo() = default;
  UserInfo(std::string name, std::string hash, ScopedPermissions permissions = {})
      : Name(std::move(name)), Hash(std::move(hash)), Permissions(std::move(permissions)) {}
  UserInfo(const UserInfo& o)
      : services::meta::User(o), query::FineAuthorizer(o), Name(o.Name), Hash(o.Hash), Permissions(o.Permissions) {}
  UserInfo& operator=(const UserInfo& o) {
    if (this != &o) {
      Name = o.Name;
      Hash = o.Hash;
      Permissions = o.Permissions;
      acl = newUserACLSlot();
    }
    return *this;
  }
  UserInfo(UserInfo&&) noexcept = default;
  UserInfo& operator=(UserInfo&&) noexcept = default;

  // Equal records; the access list plays no part.
  bool operator==(const UserInfo& o) const {
    return Name == o.Name && Hash == o.Hash && Permissions == o.Permissions;
  }

  // Series decisions from the built access list (users_access.cpp); a record
  // whose list is not built yet answers no to all of them.
  bool AuthorizeSeriesRead(std::string_view database, std::string_view measurement,
                           const models::Tags& tags) const override;
  bool AuthorizeSeriesWrite(std::string_view database, std::string_view measurement,
                            const models::Tags& tags) const override;
  bool AuthorizeUnrestricted() const override;
  bool IsOpen() const override;
  std::string ID() const override { return Name; }
};

struct RoleInfo {
  std::string Name;
  ScopedPermissions Permissions;
  std::vector<std::string> Users;  // member names, ascending, without repeats
  bool operator==(const RoleInfo&) const = default;
};

// Ascending by name, compared byte by byte.
using RoleInfos = std::vector<RoleInfo>;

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
// The slot's part of setACL: runs `build` unless the list is built, one
// builder at a time. A build that throws leaves the slot not built, wakes
// the waiters (one of which builds next) and passes the exception on.
void buildACLOnce(UserACLSlot& slot, const std::function<acl::ACLPtr()>& build);

// How many access lists this process has built from a state: a build is
// the expensive step that the slot makes happen once per user and state.
uint64_t userACLBuilds();

// The list of a record built elsewhere (the directory service's users).
void setBuiltACL(UserInfo& user, acl::ACLPtr list);

}  // namespace korvand::meta
