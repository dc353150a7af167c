// bcrypt password hashes ("$2a$" form) on the system's crypt library. Safe to
// call from any thread; each call is slow on purpose (about 2^cost rounds).
// Passwords over 72 bytes, or holding a zero byte, are refused rather than
// silently truncated, so two different passwords never share one hash.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::bcrypt {

inline const ErrorDef ErrMismatchedHashAndPassword{"bcrypt: hashed password is not the hash of the given password"};
inline const ErrorDef ErrPasswordTooLong{"bcrypt: password length exceeds 72 bytes"};
inline const ErrorDef ErrPasswordHasZeroByte{"bcrypt: password contains a zero byte"};
inline const ErrorDef ErrMalformedHash{"bcrypt: malformed hash"};

inline constexpr int kMaxPasswordLength = 72;

// A new hash of `password` with a fresh random salt at `cost` (4 to 31).
Result<std::string> hash(std::string_view password, int cost);

// Success when `password` hashes to `hashText`; the comparison takes the
// same time wherever the texts differ.
Error compare(std::string_view hashText, std::string_view password);

}  // namespace korvand::bcrypt
