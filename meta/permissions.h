// The permission vocabulary of the cluster: permission values with their text
// forms, ordered permission sets, and scoped permissions (one set per
// resource, the empty resource being the whole cluster). Plain values with no
// locks; a set or map that belongs to a published state is never changed,
// changes work on copies.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvanql/privilege.h"
#include "pkg/errors/errors.h"

namespace korvand::services::meta {
struct DatabaseInfo;
template <typename T>
class NamedRecords;
}

namespace korvand::meta {

// Any integer may occur (snapshots and JSON numbers carry what they carry);
// values outside the named ones are kept and compared like the others.
using Permission = int64_t;

inline constexpr Permission NoPermissions = 0;
inline constexpr Permission ViewAdminPermission = 1;
inline constexpr Permission ViewOskavirPermission = 2;
inline constexpr Permission CreateDatabasePermission = 3;
inline constexpr Permission CreateUserAndRolePermission = 4;
inline constexpr Permission AddRemoveNodePermission = 5;
inline constexpr Permission DropDatabasePermission = 6;
inline constexpr Permission DropDataPermission = 7;
inline constexpr Permission ReadDataPermission = 8;
inline constexpr Permission WriteDataPermission = 9;
inline constexpr Permission RebalancePermission = 10;
inline constexpr Permission ManageShardPermission = 11;
inline constexpr Permission ManageContinuousQueryPermission = 12;
inline constexpr Permission ManageQueryPermission = 13;
inline constexpr Permission ManageSubscriptionPermission = 14;
inline constexpr Permission MonitorPermission = 15;
inline constexpr Permission CopyShardPermission = 16;
inline constexpr Permission ZeltraneAPIPermission = 17;
inline constexpr Permission ZeltraneConfigAPIPermission = 18;

// The administrator set, in the order `AddAdminPermissions` adds it.
inline constexpr Permission kAdminPermissions[] = {
    CreateDatabasePermission, CreateUserAndRolePermission,     DropDataPermission,
    DropDatabasePermission,   ManageQueryPermission,           ManageContinuousQueryPermission,
    ManageShardPermission,    ManageSubscriptionPermission,    MonitorPermission,
    ReadDataPermission,       ViewAdminPermission,             ViewOskavirPermission,
    WriteDataPermission};

// Permissions that mean something only at the cluster scope.
inline constexpr Permission clusterOnlyPermissions[] = {
    AddRemoveNodePermission, CopyShardPermission,   CreateDatabasePermission,
    CreateUserAndRolePermission, DropDatabasePermission, ManageShardPermission,
    MonitorPermission,       RebalancePermission,   ViewAdminPermission};

// The text of a named value; "NoPermissions" for 0 and for any other value.
std::string_view PermissionString(Permission p);
// Exactly one of the nineteen texts, case-sensitive; otherwise
// "invalid permission: <s>" (the value to store is then NoPermissions).
Result<Permission> ParsePermission(std::string_view s);
// A JSON value: a quoted text (parsed as above, `p` becomes NoPermissions on
// failure), or a decimal integer stored as it is. Anything else leaves `p`
// alone and fails with "cannot unmarshal \"<data>\" into Permission value".
Error UnmarshalPermissionJSON(std::string_view data, Permission& p);
// The permissions of a query-language privilege.
Result<std::vector<Permission>> ParsePrivilege(korvanql::Privilege p);

// Strictly ascending, without repeats.
class PermissionsSet {
 public:
  PermissionsSet() = default;
  PermissionsSet(std::initializer_list<Permission> values);

  void Add(Permission p);
  void Delete(Permission p);
  bool Contains(Permission p) const;
  PermissionsSet Clone() const { return *this; }

  size_t Len() const { return values_.size(); }
  bool Less(size_t i, size_t j) const { return values_[i] < values_[j]; }
  void Swap(size_t i, size_t j) { std::swap(values_[i], values_[j]); }

  const std::vector<Permission>& values() const { return values_; }
  bool empty() const { return values_.empty(); }
  bool operator==(const PermissionsSet&) const = default;

 private:
  std::vector<Permission> values_;
};

// Resource to permission set. A resource present with an empty set counts as
// absent everywhere except in `Matches`.
class ScopedPermissions {
 public:
  using Map = std::map<std::string, PermissionsSet, std::less<>>;
  static constexpr std::string_view kCluster = "";

  ScopedPermissions() = default;

  // Adds each permission in turn; with none given an absent resource stays absent.
  void Add(std::string_view resource, std::span<const Permission> permissions);
  void Add(std::string_view resource, std::initializer_list<Permission> permissions) {
    Add(resource, std::span<const Permission>(permissions.begin(), permissions.size()));
  }
  // Keeps the resource even when its set becomes empty.
  void Delete(std::string_view resource, std::span<const Permission> permissions);
  void Delete(std::string_view resource, std::initializer_list<Permission> permissions) {
    Delete(resource, std::span<const Permission>(permissions.begin(), permissions.size()));
  }
  // Removes the resource's entry whole.
  void Erase(std::string_view resource);
  // The resource's own set, or for a database resource also the cluster scope.
  bool Contains(std::string_view resource, Permission p) const;
  // Every resource of `perms` is here with an equal set.
  bool Matches(const ScopedPermissions& perms) const;
  ScopedPermissions Clone() const { return *this; }

  // Database to privilege, from the read and write permissions.
  std::map<std::string, korvanql::Privilege> toOSSPrivileges(
      const services::meta::NamedRecords<services::meta::DatabaseInfo>& databases) const;
  korvanql::Privilege ossPrivilege(std::string_view database) const;

  const Map& entries() const { return entries_; }
  const PermissionsSet* find(std::string_view resource) const;
  bool empty() const { return entries_.empty(); }
  bool operator==(const ScopedPermissions&) const = default;

 private:
  Map entries_;
};

// Adds the administrator set to the cluster scope of `sp`.
void AddAdminPermissions(ScopedPermissions& sp);

}  // namespace korvand::meta
