// The key hook of token verification, apart from the token itself, so that
// code that only hands a hook on need not compile the JSON reader.
#pragma once

#include <functional>
#include <string>

#include "pkg/errors/errors.h"

namespace korvand::jwt {

struct Token;  // pkg/jwt/jwt.h

// Returns the key to verify the token with, or why there is none.
using KeyLookup = std::function<Result<std::string>(const Token& unverified)>;

}  // namespace korvand::jwt
