// The cluster's own users and roles as the cluster state holds them. Only the
// records live here; their operations belong to `Data` (data.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "meta/permissions.h"

namespace korvand::meta {

// A user's compiled access list and its build state. Defined and managed by
// the access-control code, which alone creates, fills and reads it.
struct UserACLSlot;

struct UserInfo {
  std::string Name;
  std::string Hash;  // bcrypt hash of the password
  ScopedPermissions Permissions;
  // The built access list, owned by the access-control code. A copy of a
  // user never carries it: a list is compiled against one state's grants and
  // restrictions and must not leak into another state.
  std::shared_ptr<UserACLSlot> acl;

  UserInfo() = default;
  UserInfo(std::string name, std::string hash, ScopedPermissions permissions = {})
      : Name(std::move(name)), Hash(std::move(hash)), Permissions(std::move(permissions)) {}
  UserInfo(const UserInfo& o) : Name(o.Name), Hash(o.Hash), Permissions(o.Permissions) {}
  UserInfo& operator=(const UserInfo& o) {
    if (this != &o) {
      Name = o.Name;
      Hash = o.Hash;
      Permissions = o.Permissions;
      acl.reset();
    }
    return *this;
  }
  UserInfo(UserInfo&&) noexcept = default;
  UserInfo& operator=(UserInfo&&) noexcept = default;

  // Equal records; the access list plays no part.
  bool operator==(const UserInfo& o) const {
    return Name == o.Name && Hash == o.Hash && Permissions == o.Permissions;
  }
};

struct RoleInfo {
  std::string Name;
  ScopedPermissions Permissions;
  std::vector<std::string> Users;  // member names, ascending, without repeats
  bool operator==(const RoleInfo&) const = default;
};

// Ascending by name, compared byte by byte.
using RoleInfos = std::vector<RoleInfo>;

}  // namespace korvand::meta
