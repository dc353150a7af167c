// Permission: one right of a user or role as the control API names it, 0 to
// 18. Its text form is its name; the JSON reader and writer of the user
// records go through MarshalText and UnmarshalText.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::meta::control {

enum class Permission : int64_t {
  NoPermissions = 0,
  ViewAdmin = 1,
  ViewOskavir = 2,
  CreateDatabase = 3,
  CreateUserAndRole = 4,
  AddRemoveNode = 5,
  DropDatabase = 6,
  DropData = 7,
  ReadData = 8,
  WriteData = 9,
  Rebalance = 10,
  ManageShard = 11,
  ManageContinuousQuery = 12,
  ManageQuery = 13,
  ManageSubscription = 14,
  Monitor = 15,
  CopyShard = 16,
  ZeltraneAPI = 17,
  ZeltraneConfigAPI = 18,
};

// The name; any value outside the table fails with "invalid permission: %d".
Result<std::string> MarshalText(Permission p);
// An exact, case-sensitive name, or "9" for WriteData, which older writers
// sent; anything else fails with "invalid permission: %s" and leaves `p`
// unchanged.
Error UnmarshalText(std::string_view text, Permission& p);

}  // namespace korvand::meta::control
