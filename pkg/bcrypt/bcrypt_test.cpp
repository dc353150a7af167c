/*
 * Checks that a hash matches its own password only, and that unusable passwords and hashes are
 * refused. Hashes are made at cost 4, the lowest accepted, which keeps the tests quick.
 */
#include "pkg/bcrypt/bcrypt.h"

#include <gtest/gtest.h>

namespace korvand::bcrypt {
namespace {

TEST(Bcrypt, HashComparesWithItsPasswordOnly) {
  auto h = hash("s3cret", 4);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_TRUE(h->starts_with("$2a$04$")) << *h;
  // 7 characters of prefix and cost, 22 of salt and 31 of digest.
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(compare(*h, "s3cret").ok());
  EXPECT_TRUE(compare(*h, "s3cres").is(ErrMismatchedHashAndPassword));
  EXPECT_TRUE(compare(*h, "").is(ErrMismatchedHashAndPassword));
}

TEST(Bcrypt, SaltsDiffer) {
  auto a = hash("same", 4), b = hash("same", 4);
  ASSERT_TRUE(a && b);
  // Equal passwords give different texts, so a password can only be checked through compare, which
  // hashes it again with the stored salt.
  EXPECT_NE(*a, *b);
}

TEST(Bcrypt, EmptyPasswordHashes) {
  auto h = hash("", 4);
  ASSERT_TRUE(h);
  EXPECT_TRUE(compare(*h, "").ok());
  EXPECT_FALSE(compare(*h, "x").ok());
}

TEST(Bcrypt, RefusesWhatItWouldTruncate) {
  std::string longest(72, 'a');
  EXPECT_TRUE(hash(longest, 4));
  // 72 bytes pass and 73 do not.
  EXPECT_TRUE(hash(longest + "b", 4).error().is(ErrPasswordTooLong));
  // The explicit length keeps the zero byte, where a plain literal would end at "a".
  EXPECT_TRUE(hash(std::string("a\0b", 3), 4).error().is(ErrPasswordHasZeroByte));
  auto h = hash(longest, 4);
  ASSERT_TRUE(h);
  // compare reports an overlong password as a mismatch, not as too long. bcrypt itself reads only
  // 72 bytes, so without the length check this would match.
  EXPECT_TRUE(compare(*h, longest + "b").is(ErrMismatchedHashAndPassword));
}

TEST(Bcrypt, MalformedHashNeverMatches) {
  EXPECT_TRUE(compare("", "x").is(ErrMalformedHash));
  // Text equal to the password is still no match without the "$2" prefix.
  EXPECT_TRUE(compare("plain", "plain").is(ErrMalformedHash));
  // This one passes the prefix check and fails later, so only the failure is asserted, not its
  // kind.
  EXPECT_FALSE(compare("$2a$04$short", "x").ok());
}

TEST(Bcrypt, KnownHashFromAnotherImplementation) {
  // A published test vector (cost 5) made by a different bcrypt implementation.
  EXPECT_TRUE(compare("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U").ok());
}

}  // namespace
}  // namespace korvand::bcrypt
