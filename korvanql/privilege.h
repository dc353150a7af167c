// Privilege: a user's privilege on one database.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvand::korvanql {

enum class Privilege : int64_t { NoPrivileges = 0, ReadPrivilege = 1, WritePrivilege = 2, AllPrivileges = 3 };

// "NO PRIVILEGES", "READ", "WRITE", "ALL PRIVILEGES"; empty for any other value.
std::string_view toString(Privilege privilege);

}  // namespace korvand::korvanql
