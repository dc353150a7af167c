/*
 * Converts permissions between numbers, names, JSON and KorvanQL privileges, and keeps them in
 * sets grouped by resource. ScopedPermissions maps a resource name to a PermissionsSet; the
 * kCluster entry applies to every resource in Contains and in the privilege conversions, but not
 * in Matches. Both classes keep plain state and take no lock.
 */
#include "meta/permissions.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "pkg/strconv/strconv.h"
#include "services/meta/data.h"

namespace korvand::meta {

namespace {

// The position is the permission's numeric value: "ReadData" at index 8 is permission 8.
// Reordering or inserting names would change what stored numbers mean.
constexpr std::array<std::string_view, 19> kTexts = {
    "NoPermissions", "ViewAdmin",      "ViewOskavir",           "CreateDatabase", "CreateUserAndRole",
    "AddRemoveNode", "DropDatabase",   "DropData",              "ReadData",       "WriteData",
    "Rebalance",     "ManageShard",    "ManageContinuousQuery", "ManageQuery",    "ManageSubscription",
    "Monitor",       "CopyShard",      "ZeltraneAPI",           "ZeltraneConfigAPI"};

korvanql::Privilege privilegeOf(bool read, bool write) {
  using korvanql::Privilege;
  if (read && write) return Privilege::AllPrivileges;
  if (read) return Privilege::ReadPrivilege;
  if (write) return Privilege::WritePrivilege;
  return Privilege::NoPrivileges;
}

// Accepts an optional sign followed by digits only, and returns false when the number does not fit
// in int64_t. The plus sign is dropped because std::from_chars rejects it: "+8" is parsed as "8".
bool isDecimalInteger(std::string_view data, int64_t& value) {
  std::string_view digits = data;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Parse with the sign so that the lowest value fits.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string_view PermissionString(Permission p) {
  // Values outside the table get the name at index 0, "NoPermissions".
  if (p < 0 || p >= static_cast<Permission>(kTexts.size())) return kTexts[0];
  return kTexts[static_cast<size_t>(p)];
}

Result<Permission> ParsePermission(std::string_view s) {
  for (size_t i = 0; i < kTexts.size(); ++i) {
    if (kTexts[i] == s) return static_cast<Permission>(i);
  }
  return fail(errorf("invalid permission: {}", s));
}

Error UnmarshalPermissionJSON(std::string_view data, Permission& p) {
  if (data.size() >= 2 && data.front() == '"' && data.back() == '"') {
    // Parsing as JSON resolves escapes in the name. Without exceptions, malformed text yields a
    // value that is not a string and falls through to the error at the end.
    nlohmann::json parsed = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_string()) {
      auto result = ParsePermission(parsed.get_ref<const std::string&>());
      // An unknown name returns an error and also sets p to NoPermissions, so no earlier value
      // survives. The final error below leaves p untouched.
      p = result.value_or(NoPermissions);
      return result ? Error() : result.error();
    }
  }
  int64_t value = 0;
  if (isDecimalInteger(data, value)) {
    // Numbers are stored as given, without comparing them with the table.
    p = value;
    return {};
  }
  return errorf("cannot unmarshal {} into Permission value", strconv::quote(data));
}

Result<std::vector<Permission>> ParsePrivilege(korvanql::Privilege p) {
  using korvanql::Privilege;
  switch (p) {
    case Privilege::NoPrivileges: return std::vector<Permission>{NoPermissions};
    case Privilege::ReadPrivilege: return std::vector<Permission>{ReadDataPermission};
    case Privilege::WritePrivilege: return std::vector<Permission>{WriteDataPermission};
    case Privilege::AllPrivileges: return std::vector<Permission>{ReadDataPermission, WriteDataPermission};
  }
  // Reached only by a value cast from outside the enumerators.
  return fail(errorf("invalid KorvanQL value: {}", static_cast<int64_t>(p)));
}

// ---- PermissionsSet ----

PermissionsSet::PermissionsSet(std::initializer_list<Permission> values) {
  for (Permission p : values) Add(p);
}

// Keeps values_ ascending and free of duplicates, which the binary searches and the equality test
// in Matches depend on. Adding 8 to {3, 9} inserts it before 9; adding it again changes nothing.
void PermissionsSet::Add(Permission p) {
  auto it = std::lower_bound(values_.begin(), values_.end(), p);
  if (it == values_.end() || *it != p) values_.insert(it, p);
}

void PermissionsSet::Delete(Permission p) {
  auto it = std::lower_bound(values_.begin(), values_.end(), p);
  if (it != values_.end() && *it == p) values_.erase(it);
}

bool PermissionsSet::Contains(Permission p) const {
  return std::binary_search(values_.begin(), values_.end(), p);
}

// ---- ScopedPermissions ----

void ScopedPermissions::Add(std::string_view resource, std::span<const Permission> permissions) {
  // An empty list creates no entry, since even an empty one would count in Matches and
  // toOSSPrivileges.
  if (permissions.empty()) return;
  auto it = entries_.find(resource);
  if (it == entries_.end()) it = entries_.emplace(std::string(resource), PermissionsSet()).first;
  for (Permission p : permissions) it->second.Add(p);
}

// Takes permissions out but keeps the entry, even when its set becomes empty; Erase removes the
// entry itself.
void ScopedPermissions::Delete(std::string_view resource, std::span<const Permission> permissions) {
  auto it = entries_.find(resource);
  if (it == entries_.end()) return;
  for (Permission p : permissions) it->second.Delete(p);
}

void ScopedPermissions::Erase(std::string_view resource) {
  auto it = entries_.find(resource);
  if (it != entries_.end()) entries_.erase(it);
}

const PermissionsSet* ScopedPermissions::find(std::string_view resource) const {
  auto it = entries_.find(resource);
  return it == entries_.end() ? nullptr : &it->second;
}

bool ScopedPermissions::Contains(std::string_view resource, Permission p) const {
  if (const PermissionsSet* set = find(resource); set != nullptr && set->Contains(p)) return true;
  // The cluster entry was already searched by the first lookup.
  if (resource == kCluster) return false;
  const PermissionsSet* cluster = find(kCluster);
  return cluster != nullptr && cluster->Contains(p);
}

// Each resource in perms must be present here with exactly the same set; a larger set does not
// match, and cluster permissions do not stand in. If this holds {8, 9} for "db", a request for {8}
// fails. Resources that only this object has are ignored, and an empty perms matches.
bool ScopedPermissions::Matches(const ScopedPermissions& perms) const {
  for (const auto& [resource, set] : perms.entries_) {
    const PermissionsSet* mine = find(resource);
    if (mine == nullptr || !(*mine == set)) return false;
  }
  return true;
}

// Cluster read and write are merged into each resource's own rights. With cluster read, a "db0"
// entry holding write becomes AllPrivileges, and a database "db1" without an entry gets
// ReadPrivilege.
std::map<std::string, korvanql::Privilege> ScopedPermissions::toOSSPrivileges(
    const services::meta::NamedRecords<services::meta::DatabaseInfo>& databases) const {
  const PermissionsSet* cluster = find(kCluster);
  bool clusterRead = cluster != nullptr && cluster->Contains(ReadDataPermission);
  bool clusterWrite = cluster != nullptr && cluster->Contains(WriteDataPermission);
  std::map<std::string, korvanql::Privilege> result;
  for (const auto& [resource, set] : entries_) {
    if (resource == kCluster) continue;
    result[resource] =
        privilegeOf(clusterRead || set.Contains(ReadDataPermission), clusterWrite || set.Contains(WriteDataPermission));
  }
  if (clusterRead || clusterWrite) {
    // try_emplace leaves the merged results above alone and only adds databases that have no entry
    // of their own.
    for (const auto& db : databases) result.try_emplace(db.Name, privilegeOf(clusterRead, clusterWrite));
  }
  return result;
}

korvanql::Privilege ScopedPermissions::ossPrivilege(std::string_view database) const {
  return privilegeOf(Contains(database, ReadDataPermission), Contains(database, WriteDataPermission));
}

void AddAdminPermissions(ScopedPermissions& sp) { sp.Add(ScopedPermissions::kCluster, kAdminPermissions); }

}  // namespace korvand::meta
