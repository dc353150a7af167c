// The cluster's own users and roles as the cluster state holds them. Only the
// records live here; their operations belong to `Data` (data.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "meta/permissions.h"
#include "query/fine_authorizer.h"
#include "services/meta/user.h"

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

  // Series decisions from the built access list (users_acl.cpp); a record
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

}  // namespace korvand::meta
