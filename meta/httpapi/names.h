// The names that users, roles, databases, retention policies, continuous
// queries and subscriptions go by: checked on every road into the
// metadata, the user and role routes and the command endpoint alike, so
// that no name the routes refuse is stored by a command.
#pragma once

#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::meta::internal {
class Command;
}

namespace korvand::meta::httpapi {

inline constexpr size_t kMaxNameLength = 255;
inline const ErrorDef ErrNameNotUTF8{"name is not valid UTF-8"};
inline const ErrorDef ErrNameHoldsNUL{"name holds a NUL byte"};
// Any other text of a command must be valid UTF-8 too: the metadata's text
// fields carry nothing else.
inline const ErrorDef ErrTextNotUTF8{"command text is not valid UTF-8"};

// At most kMaxNameLength bytes (ErrNameTooLong), valid UTF-8, no NUL.
Error checkName(std::string_view name);

// The first name (or other text) of `command`'s payload that checkName (or
// the UTF-8 check) refuses. A command without a payload that decodes is
// left to the state machine, which refuses it itself.
Error checkCommandNames(const internal::Command& command);

}  // namespace korvand::meta::httpapi
