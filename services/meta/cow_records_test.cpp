#include "services/meta/cow_records.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace korvand::services::meta {
namespace {

using List = CowRecords<std::string>;

std::vector<std::string> values(const List& list) { return {list.begin(), list.end()}; }

TEST(CowRecords, ChangingOneRecordCopiesThatRecordAlone) {
  List a{"x", "y", "z"};
  List b = a;
  b[1] = "w";
  EXPECT_EQ(values(a), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(values(b), (std::vector<std::string>{"x", "w", "z"}));
  // The records not changed are still the very same ones.
  EXPECT_EQ(&std::as_const(a)[0], &std::as_const(b)[0]);
  EXPECT_EQ(&std::as_const(a)[2], &std::as_const(b)[2]);
  EXPECT_NE(&std::as_const(a)[1], &std::as_const(b)[1]);
  // A record the list holds alone is changed in place.
  const std::string* own = &std::as_const(b)[1];
  b[1] += "!";
  EXPECT_EQ(&std::as_const(b)[1], own);
  EXPECT_EQ(a[1], "y");
}

TEST(CowRecords, ReadsNeverCopy) {
  List a{"x", "y"};
  const List b = a;
  EXPECT_EQ(std::count(b.begin(), b.end(), "y"), 1);
  auto it = std::lower_bound(b.begin(), b.end(), std::string("y"));
  EXPECT_EQ(it - b.begin(), 1);
  EXPECT_EQ(it->size(), 1u);
  EXPECT_TRUE(a.shared());
  EXPECT_EQ(&b.front(), &std::as_const(a).front());
}

TEST(CowRecords, PositionsFromASharedListStayRight) {
  List a{"x", "y", "z"};
  List b = a;
  b.erase(std::as_const(b).begin() + 1);
  EXPECT_EQ(values(b), (std::vector<std::string>{"x", "z"}));
  b.insert(std::as_const(b).begin() + 1, "q");
  b.push_back("end");
  EXPECT_EQ(values(b), (std::vector<std::string>{"x", "q", "z", "end"}));
  EXPECT_EQ(values(a), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(CowRecords, OwningEveryRecordCopiesOnlyTheSharedOnes) {
  List a{"x", "y"};
  List b = a;
  b[0] = "own";
  const std::string* own = &std::as_const(b)[0];
  const std::string* sharedBefore = &std::as_const(b)[1];
  b.ownEveryRecord();
  EXPECT_EQ(&std::as_const(b)[0], own);
  EXPECT_NE(&std::as_const(b)[1], sharedBefore);
  EXPECT_EQ(values(b), (std::vector<std::string>{"own", "y"}));
  EXPECT_EQ(values(a), (std::vector<std::string>{"x", "y"}));
}

TEST(CowRecords, EmptyListsAllocateNothingAndCompareByRecords) {
  List a, b{};
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.begin(), a.end());
  EXPECT_EQ(a, b);
  b.push_back("x");
  EXPECT_FALSE(a == b);
  List c{"x"};
  EXPECT_EQ(b, c);  // equal values in records of their own
  b.clear();
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace korvand::services::meta
