#include "pkg/jwt/jwt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "pkg/jsonio/base64.h"
#include "pkg/jsonio/writer.h"
#include "pkg/timeutil/duration.h"

namespace korvand::jwt {
namespace {

// The digest's name for the MAC, empty for an algorithm other than these.
std::string_view digestFor(std::string_view algorithm) {
  if (algorithm == "HS256") return "SHA256";
  if (algorithm == "HS384") return "SHA384";
  if (algorithm == "HS512") return "SHA512";
  return {};
}

std::string encodeSegment(std::string_view data) {
  std::string out = jsonio::encodeBase64(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> decodeSegment(std::string_view segment) {
  std::string text(segment);
  for (char& c : text) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      return fail(Error::message("illegal base64url data"));
    }
  }
  if (text.size() % 4 == 1) return fail(Error::message("illegal base64url data"));
  while (text.size() % 4 != 0) text.push_back('=');
  return jsonio::decodeBase64(text);
}

// A MAC context keyed once per digest and key and then re-initialised for
// each use: OpenSSL 3's one-shot HMAC() fetches the digest and derives the
// padded keys on every call, several times the cost of the MAC itself on a
// token. Kept per thread, since a context serves one computation at a time;
// a thread meets only the few secrets of its node.
class KeyedMac {
 public:
  KeyedMac(std::string_view digestName, std::string_view key) : digestName_(digestName), key_(key) {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = mac == nullptr ? nullptr : EVP_MAC_CTX_new(mac);
    std::string name(digestName);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name.data(), 0),
                           OSSL_PARAM_construct_end()};
    if (ctx_ == nullptr ||
        EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
      throw std::bad_alloc();
    }
  }
  ~KeyedMac() { EVP_MAC_CTX_free(ctx_); }
  KeyedMac(const KeyedMac&) = delete;
  KeyedMac& operator=(const KeyedMac&) = delete;

  bool matches(std::string_view digestName, std::string_view key) const {
    return digestName_ == digestName && key_ == key;
  }
  std::string compute(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t length = 0;
    // A null key starts over with the key already set.
    if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        EVP_MAC_final(ctx_, out, &length, sizeof out) != 1) {
      throw std::bad_alloc();
    }
    return std::string(reinterpret_cast<const char*>(out), length);
  }

 private:
  std::string digestName_;
  std::string key_;
  EVP_MAC_CTX* ctx_ = nullptr;
};

// `digestName` is one of digestFor's.
std::string hmac(std::string_view digestName, std::string_view key, std::string_view data) {
  // A node verifies with two secrets, each under one algorithm or a few.
  constexpr size_t kKeptPerThread = 8;
  thread_local std::vector<std::unique_ptr<KeyedMac>> keyed;
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (!keyed[i]->matches(digestName, key)) continue;
    // Most recently used first, so that the least used is the one let go.
    std::rotate(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(i),
                keyed.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return keyed.front()->compute(data);
  }
  if (keyed.size() == kKeptPerThread) keyed.pop_back();
  keyed.insert(keyed.begin(), std::make_unique<KeyedMac>(digestName, key));
  return keyed.front()->compute(data);
}

Result<jsonio::Json> decodeJSONSegment(std::string_view segment, std::string_view what) {
  auto bytes = decodeSegment(segment);
  if (!bytes) return fail(errorf("token is malformed: could not base64 decode {}", what));
  auto json = jsonio::parse(*bytes);
  if (!json) return fail(errorf("token is malformed: could not JSON decode {}", what));
  return std::move(*json);
}

}  // namespace

Result<std::string> signUserToken(std::string_view username, int64_t expiresUnix, std::string_view key) {
  jsonio::Writer claims;
  claims.beginObject().key("exp").integer(expiresUnix).key("username").string(username).endObject();
  return sign("HS512", claims.str(), key);
}

Result<std::string> sign(std::string_view algorithm, std::string_view claims, std::string_view key) {
  std::string_view digest = digestFor(algorithm);
  if (digest.empty()) return fail(errorf("signing method {} is unavailable", algorithm));
  if (key.empty()) return fail(ErrInvalidKey);
  std::string header = R"({"alg":")" + std::string(algorithm) + R"(","typ":"JWT"})";
  std::string signingInput = encodeSegment(header) + "." + encodeSegment(claims);
  return signingInput + "." + encodeSegment(hmac(digest, key, signingInput));
}

Result<Token> parse(std::string_view token, const KeyLookup& lookup, int64_t nowUnix) {
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return fail(ErrSegments);
  }
  Token out;
  auto header = decodeJSONSegment(token.substr(0, first), "header");
  if (!header) return fail(header.error());
  out.header = std::move(*header);
  auto claims = decodeJSONSegment(token.substr(first + 1, second - first - 1), "claims");
  if (!claims) return fail(claims.error());
  out.claims = std::move(*claims);
  if (const jsonio::Json* alg = jsonio::find(out.header, "alg"); alg && alg->is_string()) {
    out.algorithm = alg->get<std::string>();
  }

  auto key = lookup(out);
  if (!key) return fail(key.error());
  std::string_view digest = digestFor(out.algorithm);
  if (digest.empty()) return fail(errorf("signing method {} is invalid", out.algorithm));
  if (key->empty()) return fail(ErrInvalidKey);
  auto signature = decodeSegment(token.substr(second + 1));
  if (!signature) return fail(ErrSignatureInvalid);
  std::string expected = hmac(digest, *key, token.substr(0, second));
  if (signature->size() != expected.size() || CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return fail(ErrSignatureInvalid);
  }

  // An "exp" that is set must not have passed; whether one is required is the caller's rule.
  if (out.claims.is_object()) {
    auto it = out.claims.find("exp");
    if (it != out.claims.end() && it->is_number()) {
      double exp = it->get<double>();
      if (exp > 0 && static_cast<double>(nowUnix) > exp) {
        int64_t late = (nowUnix - static_cast<int64_t>(exp)) * 1'000'000'000;
        return fail(Error::message("token is expired by " + timeutil::formatDuration(late)));
      }
    }
  }
  return out;
}

}  // namespace korvand::jwt
