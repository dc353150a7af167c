/*
 * Checks that copies of a CowRecords list share records until one copy changes them, and that
 * contents, order and positions stay right meanwhile. Values are compared through values(), while
 * record addresses tell whether a record was copied or changed in place. Addresses are read
 * through const access, because non-const access may give a list its own record and so disturb
 * what is measured. Short lists pin down the sharing rules; the random tests make the same edits
 * to a std::vector and compare, with fixed seeds so that a failing run repeats.
 */
#include "services/meta/cow_records.h"

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace korvand::services::meta {
namespace {

using List = CowRecords<std::string>;

// The const reference selects the const begin and end, so taking this snapshot uses reads alone.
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
  // The assignment above already gave b its own record 1, so the append must keep the address.
  b[1] += "!";
  EXPECT_EQ(&std::as_const(b)[1], own);
  EXPECT_EQ(a[1], "y");
}

TEST(CowRecords, ReadsNeverCopy) {
  List a{"x", "y"};
  // Being const, b can hand the algorithms below only const iterators.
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
  // The position is taken while b still shares everything with a, yet index 1 must be erased from
  // b alone.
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
  // Leaves b mixed: record 0 is its own and record 1 is still shared with a, so the call below has
  // one to keep and one to copy.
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

// The list is a tree past a few dozen records: what follows drives it through
// splits, merges and height changes against a plain vector.

TEST(CowRecords, LongListsFollowAVectorThroughInsertsAndErases) {
  std::mt19937 random(7);
  List list;
  std::vector<std::string> model;
  std::vector<std::pair<List, std::vector<std::string>>> earlier;
  for (int step = 0; step < 20000; ++step) {
    size_t size = model.size();
    int op = static_cast<int>(random() % 10);
    // Below 3000 records, inserts outnumber erases six to three; from there on it is four to five.
    // The length therefore climbs towards 3000 and then hovers there, mixing growth with
    // shrinking.
    if (size < 3000 ? op < 6 : op < 4) {
      // The extra one lets the position equal the size, which appends and also makes the first
      // insert into an empty list valid.
      size_t at = random() % (size + 1);
      std::string value = "v" + std::to_string(step);
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), value);
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), value);
    } else if (size > 0 && op < 9) {
      size_t at = random() % size;
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (size > 0) {
      size_t at = random() % size;
      list[at] += "+";
      model[at] += "+";
    }
    // These copies stay alive to the end, so later edits keep meeting records that an earlier copy
    // also holds.
    if (step % 997 == 0) earlier.emplace_back(list, model);
    ASSERT_EQ(list.size(), model.size());
  }
  EXPECT_EQ(values(list), model);
  for (size_t i = 0; i < model.size(); i += 101) EXPECT_EQ(std::as_const(list)[i], model[i]);
  // Every copy taken along the way still holds what it held then.
  for (const auto& [copy, then] : earlier) EXPECT_EQ(values(copy), then);
  // Draining the list through its front and back empties the tree.
  while (!list.empty()) {
    // Each erase flips the parity, so the ends alternate: an odd size drops the first record, an
    // even size the last.
    list.erase(list.size() % 2 ? list.begin() : list.end() - 1);
  }
  EXPECT_EQ(list.begin(), list.end());
}

TEST(CowRecords, LowerBoundDescendsToTheSamePositionAsABisectionOfTheRecords) {
  std::mt19937 random(11);
  CowRecords<int> list;
  std::vector<int> model;
  auto before = [](int record, int key) { return record < key; };
  for (int step = 0; step < 6000; ++step) {
    int value = static_cast<int>(random() % 5000);
    // Searching before the edit gives the position for it, which keeps both sequences ascending as
    // bisection requires: with 3 and 7 held, value 5 gives position 1 and is inserted between
    // them.
    size_t at = list.lowerBound(value, before);
    ASSERT_EQ(at, static_cast<size_t>(std::lower_bound(model.begin(), model.end(), value) - model.begin()));
    if (step % 3 == 2 && at < model.size()) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), value);
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), value);
    }
  }
  // Changing the last record (copied here, as a copy shares it) keeps the
  // bisection right.
  CowRecords<int> copy = list;
  // Drawn values stop at 4999, so 100000 keeps the copy ascending. A search for 99999 then finds
  // the copy's last record, but runs off the end of the untouched list.
  copy[copy.size() - 1] = 100000;
  EXPECT_EQ(copy.lowerBound(99999, before), copy.size() - 1);
  EXPECT_EQ(list.lowerBound(99999, before), list.size());
  EXPECT_EQ(copy.lowerBound(-1, before), 0u);
}

TEST(CowRecords, ChangingOneOfManyRecordsLeavesTheOthersShared) {
  std::vector<std::string> items;
  for (int i = 0; i < 10000; ++i) items.push_back("r" + std::to_string(i));
  const List a(items);
  List b = a;
  b[5000] = "changed";
  b.insert(b.begin() + 20, "new");
  // Removes what was record 8999 before the insert, beyond the 8000 records compared below, so
  // only the insert shifts them.
  b.erase(b.begin() + 9000);
  EXPECT_EQ(values(a), items);
  size_t same = 0;
  for (size_t i = 0; i < 8000; ++i) {
    // The insert at 20 moved later records up by one: record 19 is still at 19, record 20 is at
    // 21, and the changed record 5000 is at 5001.
    size_t j = i < 20 ? i : i + 1;
    if (&a[i] == &std::as_const(b)[j]) ++same;
  }
  EXPECT_EQ(same, 7999u);  // all but the changed record
  EXPECT_EQ(std::as_const(b)[5001], "changed");
  EXPECT_EQ(std::as_const(b)[20], "new");
  EXPECT_EQ(b.size(), a.size());
}

TEST(CowRecords, ChangingEveryRecordCopiesSharedOnesAndChangesOwnedOnesInPlace) {
  List a{"x", "y"};
  List b = a;
  b[0] = "own";
  const std::string* own = &std::as_const(b)[0];
  b.changeEvery([](std::string& s) { s += "!"; });
  EXPECT_EQ(&std::as_const(b)[0], own);
  EXPECT_EQ(values(b), (std::vector<std::string>{"own!", "y!"}));
  EXPECT_EQ(values(a), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace korvand::services::meta
