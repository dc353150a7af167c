// The failures of the directory service that its callers tell apart.
#pragma once

#include "pkg/errors/errors.h"

namespace korvand::meta::ldap {

// A cancelled caller: the walk over a large group, and so the warming of a
// cache, stops.
inline const ErrorDef ErrCanceled{"context canceled"};

}  // namespace korvand::meta::ldap
