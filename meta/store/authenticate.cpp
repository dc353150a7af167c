// Local password checks: bcrypt behind a per-node cache of salted digests.
#include "meta/store/authenticate.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "meta/ldap/service.h"
#include "meta/store/published.h"
#include "meta/store/store.h"
#include "pkg/bcrypt/bcrypt.h"
#include "services/meta/errors.h"

namespace korvand::meta::store {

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
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // SHA-256 fails only when memory runs out.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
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

Result<UserPtr> Store::authenticate(const std::string& username, const std::string& password) {
  if (ldapService_ != nullptr && ldapService_->Enabled()) {
    DataPtr data = snapshot();
    LDAPACL acl{data->Roles, data->Grants, data->Restrictions};
    auto user = ldapService_->Authenticate(username, password, acl);
    if (!user) return fail(user.error());
    return std::make_shared<const UserInfo>(std::move(*user));
  }

  UserPtr user;
  std::optional<authUser> cached;
  {
    std::shared_lock lock(mu_);
    DataPtr data = published_->dataPtr();
    const UserInfo* found = data->User(username);
    if (found == nullptr) return fail(services::meta::ErrUserNotFound);
    user = UserPtr(data, found);
    if (auto it = authCache_.find(username); it != authCache_.end()) cached = it->second;
  }

  // The entry proves the password only for the stored hash it was made from.
  if (cached && cached->bhash == user->Hash && sameDigest(hashWithSalt(cached->salt, password), cached->hash)) {
    return user;
  }
  if (checkPassword_(user->Hash, password)) return fail(services::meta::ErrAuthenticate);

  auto digest = saltedHash(password);
  if (!digest) return fail(digest.error());
  {
    std::unique_lock lock(mu_);
    authCache_[username] = authUser{user->Hash, std::move(digest->salt), std::move(digest->hash)};
  }
  return user;
}

Result<std::string> Store::hashPassword(std::string_view password) const { return hashPassword_(password); }

}  // namespace korvand::meta::store
