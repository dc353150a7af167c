#include "pkg/bcrypt/bcrypt.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include <openssl/crypto.h>

namespace korvand::bcrypt {
namespace {

Error checkPassword(std::string_view password) {
  if (password.size() > kMaxPasswordLength) return ErrPasswordTooLong;
  if (password.find('\0') != std::string_view::npos) return ErrPasswordHasZeroByte;
  return {};
}

// crypt_rn on `password` with `setting` (a salt or a whole hash); the
// work area is large, so it lives on the heap.
Result<std::string> cryptWith(std::string_view password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::string key(password);
  const char* out = crypt_rn(key.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // Wipe the copy of the password before the buffer is freed.
  OPENSSL_cleanse(key.data(), key.size());
  if (out == nullptr || out[0] == '*') return fail(ErrMalformedHash);
  return std::string(out);
}

}  // namespace

Result<std::string> hash(std::string_view password, int cost) {
  if (Error err = checkPassword(password)) return fail(err);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) == nullptr) {
    return fail(errorf("bcrypt: cannot make a salt for cost {}: {}", cost, std::strerror(errno)));
  }
  return cryptWith(password, salt);
}

Error compare(std::string_view hashText, std::string_view password) {
  if (Error err = checkPassword(password)) return ErrMismatchedHashAndPassword;
  if (!hashText.starts_with("$2")) return ErrMalformedHash;
  auto computed = cryptWith(password, std::string(hashText));
  if (!computed) return computed.error();
  if (computed->size() != hashText.size() ||
      CRYPTO_memcmp(computed->data(), hashText.data(), hashText.size()) != 0) {
    return ErrMismatchedHashAndPassword;
  }
  return {};
}

}  // namespace korvand::bcrypt
