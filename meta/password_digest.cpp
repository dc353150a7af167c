#include "meta/password_digest.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>


namespace korvand::meta {

namespace {

constexpr std::size_t kSaltSize = 32;

Error randomBytes(std::string& out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("reading random bytes: {}", std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::string hashWithSalt(std::string_view salt, std::string_view password) {
  // Fetched once, and one context per thread: with OpenSSL 3 a digest named
  // by EVP_sha256() is looked up again at every initialisation, which costs
  // more than hashing a password. Both are checked on every request that
  // sends one.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  // SHA-256 fails only when memory runs out.
  if (sha256 == nullptr || !ctx || EVP_DigestInit_ex(ctx.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return digest;
}

Result<SaltedDigest> saltedHash(std::string_view password) {
  SaltedDigest out;
  out.salt.resize(kSaltSize);
  if (Error err = randomBytes(out.salt)) return fail(err);
  out.hash = hashWithSalt(out.salt, password);
  return out;
}

bool sameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvand::meta
