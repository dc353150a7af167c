#include "pkg/jwt/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "pkg/jsonio/base64.h"
#include "pkg/jsonio/writer.h"
#include "pkg/timeutil/duration.h"

namespace korvand::jwt {
namespace {

const EVP_MD* digestFor(std::string_view algorithm) {
  if (algorithm == "HS256") return EVP_sha256();
  if (algorithm == "HS384") return EVP_sha384();
  if (algorithm == "HS512") return EVP_sha512();
  return nullptr;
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

std::string hmac(const EVP_MD* digest, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(digest, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &length);
  return std::string(reinterpret_cast<const char*>(out), length);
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
  const EVP_MD* digest = digestFor(algorithm);
  if (digest == nullptr) return fail(errorf("signing method {} is unavailable", algorithm));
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
  const EVP_MD* digest = digestFor(out.algorithm);
  if (digest == nullptr) return fail(errorf("signing method {} is invalid", out.algorithm));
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
