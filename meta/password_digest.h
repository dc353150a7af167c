// The salted SHA-256 digest that remembers a password which passed its
// bcrypt check, so the next login with it costs one SHA-256. Shared by the
// store's cache and the meta client's own copy of it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::meta {

// Turns a password into the stored hash form (bcrypt).
using HashPasswordFn = std::function<Result<std::string>(std::string_view password)>;

// One cache entry.
struct authUser {
  std::string bhash;  // the stored bcrypt hash the entry was made from
  std::string salt;   // 32 random bytes
  std::string hash;   // SHA-256 of salt then password, 32 bytes
};

// SHA-256 of `salt`'s bytes followed by `password`'s bytes.
std::string hashWithSalt(std::string_view salt, std::string_view password);

struct SaltedDigest {
  std::string salt;
  std::string hash;
};
// A fresh 32-byte salt from the system's random source and its digest.
Result<SaltedDigest> saltedHash(std::string_view password);

// Equal length and equal bytes, in a time that does not depend on where
// the digests differ.
bool sameDigest(std::string_view a, std::string_view b);

}  // namespace korvand::meta
