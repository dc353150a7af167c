// The JSON bodies that change users and roles (POST "/user", POST "/role")
// and the JSON form of scoped permissions with its two conversions, shared
// by the meta service that reads them and the meta client that writes them. Plain
// values; the decoders match keys regardless of letter case and ignore keys
// they do not know.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meta/permissions.h"
#include "pkg/errors/errors.h"

namespace korvand::meta {

inline const ErrorDef ErrInvalidUserAction{"invalid action: invalid user"};

// Resource name (empty: the whole cluster) to permission names.
using Permissions = std::map<std::string, std::vector<std::string>>;

// Fails on a name outside the list ("invalid permission: %s") and on a
// cluster-only permission held on a database resource.
Result<ScopedPermissions> toScopedPermissions(const Permissions& permissions);
// One entry per resource of `scoped`, names in ascending permission order;
// entries of `out` under the same resources are replaced.
void fromScopedPermissions(Permissions& out, const ScopedPermissions& scoped);

struct User {
  std::string name;
  std::string password;  // clear text, for create and change-password
  std::string hash;      // a bcrypt hash, the alternative to a password
  Permissions permissions;
};

struct UserAction {
  std::string action;
  std::optional<User> user;  // absent when the body had none or null
};

struct Role {
  std::string name;
  std::string newName;
  Permissions permissions;
  std::vector<std::string> users;
};

struct RoleAction {
  std::string action;
  std::optional<Role> role;
};

// Exactly one JSON value.
Result<UserAction> decodeUserAction(std::string_view body);
Result<RoleAction> decodeRoleAction(std::string_view body);

}  // namespace korvand::meta
