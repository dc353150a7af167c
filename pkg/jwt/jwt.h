// JSON web tokens signed with HMAC: HS256, HS384 and HS512 only. `sign`
// makes a token from a claims object; `parse` checks a token's form, asks the
// caller for the key (it may choose one from the still unverified header and
// claims), verifies the signature in constant time and checks the "exp"
// claim when it is set. An empty key never verifies anything. Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/jsonio/reader.h"
#include "pkg/jwt/key_lookup.h"

namespace korvand::jwt {

inline const ErrorDef ErrSegments{"token contains an invalid number of segments"};
inline const ErrorDef ErrSignatureInvalid{"signature is invalid"};
inline const ErrorDef ErrInvalidKey{"key is of invalid type"};

// A token whose header and claims were read but not yet verified.
struct Token {
  std::string algorithm;  // the header's "alg"
  jsonio::Json header;
  jsonio::Json claims;  // any JSON value; callers check that it is an object
};

// `algorithm` is "HS256", "HS384" or "HS512"; `claims` a JSON object text.
Result<std::string> sign(std::string_view algorithm, std::string_view claims, std::string_view key);

// A user's bearer token as the meta nodes accept it: the claims "exp"
// (`expiresUnix`, seconds since the Unix epoch) and "username", signed with
// HS512.
Result<std::string> signUserToken(std::string_view username, int64_t expiresUnix, std::string_view key);

// `nowUnix` is the current time in seconds since the Unix epoch.
Result<Token> parse(std::string_view token, const KeyLookup& lookup, int64_t nowUnix);

}  // namespace korvand::jwt
