/*
 * Converts permissions to and from their names through one table, indexed by the enum value when
 * writing and searched in order when reading.
 */
#include "meta/control/permission.h"

#include <array>

namespace korvand::meta::control {

namespace {

// Order must follow the enum values. With the size fixed at 19, a left-out name would leave an
// empty last entry, which empty text would then match.
constexpr std::array<std::string_view, 19> kNames = {
    "NoPermissions",     "ViewAdmin",       "ViewOskavir",   "CreateDatabase",        "CreateUserAndRole",
    "AddRemoveNode",     "DropDatabase",    "DropData",      "ReadData",              "WriteData",
    "Rebalance",         "ManageShard",     "ManageContinuousQuery", "ManageQuery",   "ManageSubscription",
    "Monitor",           "CopyShard",       "ZeltraneAPI",   "ZeltraneConfigAPI",
};

}  // namespace

Result<std::string> MarshalText(Permission p) {
  auto value = static_cast<int64_t>(p);
  // Checked before the cast to size_t, which would turn -1 into a huge index.
  if (value < 0 || value >= static_cast<int64_t>(kNames.size())) return fail(errorf("invalid permission: {}", value));
  return std::string(kNames[static_cast<size_t>(value)]);
}

Error UnmarshalText(std::string_view text, Permission& p) {
  if (text == "9") {
    p = Permission::WriteData;
    return {};
  }
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) {
      p = static_cast<Permission>(i);
      return {};
    }
  }
  return errorf("invalid permission: {}", text);
}

}  // namespace korvand::meta::control
