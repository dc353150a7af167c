/*
 * Maps each Privilege to its fixed text; a value outside the enumeration leaves the switch and
 * gives an empty view.
 */
#include "korvanql/privilege.h"

namespace korvand::korvanql {

std::string_view toString(Privilege privilege) {
  switch (privilege) {
    case Privilege::NoPrivileges: return "NO PRIVILEGES";
    case Privilege::ReadPrivilege: return "READ";
    case Privilege::WritePrivilege: return "WRITE";
    case Privilege::AllPrivileges: return "ALL PRIVILEGES";
  }
  return "";
}

}  // namespace korvand::korvanql
