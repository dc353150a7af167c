/*
 * Tests signing and verification together: most tests make a token with sign or signUserToken and
 * hand it to parse with a lookup that returns a chosen key. The current time is a plain argument
 * in seconds, so expiry needs no clock. Where a refusal's error text is compared, it tells which
 * of parse's checks stopped the token.
 */
#include "pkg/jwt/jwt.h"

#include <gtest/gtest.h>

namespace korvand::jwt {
namespace {

// The lambda holds its own copy of the key and ignores the token, so the hook stays usable after
// the argument is gone.
KeyLookup fixedKey(std::string key) {
  return [key](const Token&) -> Result<std::string> { return key; };
}

TEST(JWT, SignedTokensVerifyWithEachHMACAlgorithm) {
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    auto token = sign(alg, R"({"exp":2000,"username":"alice"})", "secret");
    ASSERT_TRUE(token) << token.error().text();
    auto parsed = parse(*token, fixedKey("secret"), 1000);
    ASSERT_TRUE(parsed) << alg << ": " << parsed.error().text();
    EXPECT_EQ(parsed->algorithm, alg);
    EXPECT_EQ(parsed->claims["username"], "alice");
  }
}

TEST(JWT, UserTokensCarryTheNameAndExpiryWithHS512) {
  // The quotes in the name must be escaped when the claims are built, or the claims segment would
  // not parse as JSON.
  auto token = signUserToken("ada \"l\"", 2000, "secret");
  ASSERT_TRUE(token) << token.error().text();
  auto parsed = parse(*token, fixedKey("secret"), 1000);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->algorithm, "HS512");
  EXPECT_EQ(parsed->claims["username"], "ada \"l\"");
  EXPECT_EQ(parsed->claims["exp"], 2000);
  EXPECT_FALSE(parse(*token, fixedKey("secret"), 2001));  // expired
  EXPECT_FALSE(signUserToken("ada", 2000, ""));           // no key, no token
}

TEST(JWT, ManyKeysAndAlgorithmsInTurnEachVerifyOnlyTheirOwn) {
  // More keys than a thread keeps ready, in turns, so that kept, evicted and
  // new ones all sign and verify, and each only what it signed.
  std::vector<std::string> tokens;
  for (int round = 0; round < 3; ++round) {
    // Each turn uses two digest and key pairs, its own and the wrong one, so a round meets 24
    // pairs while a thread keeps eight. A pair is evicted long before its next round, yet the
    // parse right after sign finds the one just keyed.
    for (int k = 0; k < 12; ++k) {
      const char* alg = k % 3 == 0 ? "HS256" : k % 3 == 1 ? "HS384" : "HS512";
      std::string key = "key-" + std::to_string(k);
      // The number differs in each round, 205 for key 5 in round 2, so a MAC left over from an
      // earlier round would not match.
      std::string claims = R"({"n":)" + std::to_string(round * 100 + k) + "}";
      auto token = sign(alg, claims, key);
      ASSERT_TRUE(token) << token.error().text();
      auto parsed = parse(*token, fixedKey(key), 0);
      ASSERT_TRUE(parsed) << alg << " " << key << ": " << parsed.error().text();
      EXPECT_EQ(parsed->claims["n"], round * 100 + k);
      // The neighbour's key under the same algorithm; key 11 wraps round to key 0.
      auto wrong = parse(*token, fixedKey("key-" + std::to_string((k + 1) % 12)), 0);
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error().text(), "signature is invalid");
      if (round == 0) tokens.push_back(*token);
    }
  }
  // Round 0 stored its tokens in key order, so the index names the key. Their contexts have to be
  // keyed afresh by now.
  for (size_t k = 0; k < tokens.size(); ++k) {
    EXPECT_TRUE(parse(tokens[k], fixedKey("key-" + std::to_string(k)), 0)) << k;
  }
}

TEST(JWT, VerifiesATokenMadeElsewhere) {
  // A fixed token catches a mistake that sign and parse share, which a round trip would hide.
  const char* token =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  auto parsed = parse(token, fixedKey("your-256-bit-secret"), 0);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->claims["name"], "John Doe");
}

TEST(JWT, Refusals) {
  auto good = sign("HS512", R"({"exp":2000,"username":""})", "internal");
  ASSERT_TRUE(good);
  size_t dot = good->find('.');
  // The claims of another token under this token's signature.
  auto other = sign("HS512", R"({"exp":2000,"username":"admin"})", "internal");
  ASSERT_TRUE(other);
  // Header of the first token, then ".claims" of the second, then ".signature" of the first: each
  // part is well formed and only the signature check can tell.
  std::string tampered = good->substr(0, dot) + other->substr(dot, other->rfind('.') - dot) +
                         good->substr(good->rfind('.'));
  auto expired = sign("HS256", R"({"exp":1000})", "k");
  ASSERT_TRUE(expired);
  // {"alg":"none"} with the same claims and an empty signature.
  std::string none = "eyJhbGciOiJub25lIn0." + good->substr(dot + 1, good->rfind('.') - dot - 1) + ".";

  // Each row stops at a different point in parse or for a different reason. "expired" is 1090
  // against 1000, 90 seconds late and printed as 1m30s. "no algorithm" gets through the key lookup
  // but has no digest, so its empty signature is never compared.
  struct Case {
    std::string name, token, key;
    int64_t now;
    std::string want;
  } cases[] = {
      {"wrong key", *good, "other", 1000, "signature is invalid"},
      {"tampered claims", tampered, "internal", 1000, "signature is invalid"},
      {"empty key", *good, "", 1000, "key is of invalid type"},
      {"expired", *expired, "k", 1090, "token is expired by 1m30s"},
      {"two segments", "abc.def", "k", 0, "token contains an invalid number of segments"},
      {"four segments", "a.b.c.d", "k", 0, "token contains an invalid number of segments"},
      {"bad header", "!!.e30.", "k", 0, "token is malformed: could not base64 decode header"},
      {"no algorithm", none, "internal", 1000, "signing method none is invalid"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.token, fixedKey(c.key), c.now);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().text(), c.want) << c.name;
  }
  // The comparison is strict: 1000 > 1000 is false.
  EXPECT_TRUE(parse(*expired, fixedKey("k"), 1000)) << "expiry second itself is still valid";
  EXPECT_FALSE(sign("HS512", "{}", "")) << "an empty key signs nothing";
  // The algorithm has no digest here, so sign fails before it looks at the key.
  EXPECT_FALSE(sign("RS256", "{}", "k"));
}

TEST(JWT, LookupSeesTheUnverifiedClaimsAndItsErrorIsReturned) {
  auto token = sign("HS384", R"({"username":"bob"})", "k");
  ASSERT_TRUE(token);
  std::string seen;
  // The lookup runs once header and claims are decoded but before the signature is checked, and
  // its error ends parse unchanged.
  auto parsed = parse(
      *token,
      [&](const Token& t) -> Result<std::string> {
        seen = t.algorithm + " " + t.claims["username"].get<std::string>();
        return fail(Error::message("no key for bob"));
      },
      0);
  EXPECT_EQ(seen, "HS384 bob");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), "no key for bob");
}

}  // namespace
}  // namespace korvand::jwt
