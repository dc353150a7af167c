/*
 * Checks that CowVector copies share one item vector until a change goes through one of them, at
 * which point that copy gets a whole vector of its own. Comparing data() pointers shows whether a
 * copy took place, and comparing contents shows that the other list kept its items.
 */
#include "services/meta/cow_vector.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace korvand::services::meta {
namespace {

using List = CowVector<std::string>;

TEST(CowVector, CopiesShareUntilOneChanges) {
  List a{"x", "y"};
  List b = a;
  EXPECT_EQ(std::as_const(a).items().data(), std::as_const(b).items().data());
  b.push_back("z");
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_NE(std::as_const(a).items().data(), std::as_const(b).items().data());
  // A list that owns its items alone changes them in place.
  const std::string* own = std::as_const(b).items().data();
  b[0] = "w";
  EXPECT_EQ(std::as_const(b).items().data(), own);
  EXPECT_EQ(a[0], "x");
}

TEST(CowVector, ReadsNeverCopy) {
  List a{"x"};
  // The const matters: a range-for over a non-const list would call the non-const begin and copy
  // the shared items.
  const List b = a;
  for (const std::string& s : b) EXPECT_EQ(s, "x");
  EXPECT_EQ(b.front(), "x");
  EXPECT_EQ(std::as_const(a).items().data(), b.items().data());
}

TEST(CowVector, ErasePositionsFromSharedItemsStayRight) {
  List a{"x", "y", "z"};
  List b = a;
  auto pos = std::as_const(b).begin() + 1;  // into the shared items
  // The erase turns the position into offset 1 before b gets its own vector, then applies that
  // offset to the new one.
  b.erase(pos);
  EXPECT_EQ(b.items(), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(a.items(), (std::vector<std::string>{"x", "y", "z"}));
  b.erase(std::as_const(b).begin(), std::as_const(b).end());
  EXPECT_TRUE(b.empty());
}

TEST(CowVector, EraseIfCopiesOnlyWhenSomethingGoes) {
  List a{"x", "y"};
  List b = a;
  // No item matches, so erase_if returns 0 without asking for mutable items, and the pointers stay
  // equal.
  EXPECT_EQ(erase_if(b, [](const std::string& s) { return s == "q"; }), 0u);
  EXPECT_EQ(std::as_const(a).items().data(), std::as_const(b).items().data());
  EXPECT_EQ(erase_if(b, [](const std::string& s) { return s == "x"; }), 1u);
  EXPECT_EQ(b.items(), std::vector<std::string>{"y"});
  EXPECT_EQ(a.size(), 2u);
}

TEST(CowVector, EmptyListsAllocateNothingAndCompareByItems) {
  List a, b{};
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a, b);
  b.push_back("x");
  EXPECT_FALSE(a == b);
  // Drops the pointer altogether, so b reads as empty the same way as a, which never held items.
  b.clear();
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace korvand::services::meta
