/*
 * Checks that fixed errors are told apart by identity and that the paging pattern splits attribute
 * names into base, first and last index.
 */
#include "meta/errors.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "services/meta/errors.h"

namespace korvand::meta {
namespace {

TEST(MetaErrors, ValuesAreRecognisedByIdentityNotText) {
  Error err = ErrUserNotFound;
  EXPECT_TRUE(err.is(ErrUserNotFound));
  EXPECT_EQ(err.text(), "user not found");
  // Another package's error with the same text: only identity separates the two.
  Error base = services::meta::ErrUserNotFound;
  EXPECT_EQ(base.text(), err.text());
  EXPECT_FALSE(base.is(ErrUserNotFound));
  EXPECT_EQ(Error(ErrAnnouncementAddress).text(), "announcement must have non-empty \"addr\" field");
}

TEST(MetaErrors, GroupPagingPattern) {
  struct Case {
    std::string name;
    bool matches;
    std::string base, first, last;
  };
  // The base group is greedy, so of two range suffixes only the last is split off. The name must
  // end right after the last index, so "0-1a" fails.
  const Case cases[] = {
      {"member;range=0-1499", true, "member", "0", "1499"},
      {"member;range=1500-*", true, "member", "1500", "*"},
      {"a;range=1-2;range=3-4", true, "a;range=1-2", "3", "4"},
      {"member", false, "", "", ""},
      {"member;range=x-1", false, "", "", ""},
      {"member;range=0-1a", false, "", "", ""},
  };
  for (const Case& c : cases) {
    std::string base, first, last;
    EXPECT_EQ(RE2::FullMatch(c.name, reADGroupPaging(), &base, &first, &last), c.matches) << c.name;
    // Without a match there are no captures to compare.
    if (!c.matches) continue;
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
  }
}

}  // namespace
}  // namespace korvand::meta
