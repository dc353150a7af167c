/*
 * Checks the text form, the bit layout and the ordering of IDs, mostly with a clock the test sets,
 * so that time and sequence parts can be predicted exactly. The concurrent test runs on the system
 * clock instead, because it needs only uniqueness and order.
 */
#include "pkg/snowflake/snowflake.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvand::snowflake {
namespace {

// A clock the test moves by hand.
struct ManualClock {
  // Shared, so that the copy held by the Generator's clock sees later stores by the test. The
  // start of epoch + 1000 makes the first time part 1000.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(epoch + 1000);
  Clock clock() const {
    return [ms = ms] { return ms->load(); };
  }
};

uint64_t timePart(uint64_t id) { return id >> timeShift; }
uint64_t sequence(uint64_t id) { return id & sequenceMask; }

// All 64 bits set give F first, as four bits reach at most 15, then ten times ~ for 63. The step
// from 63 to 64 shows the carry into the next character.
TEST(SnowflakeText, Forms) {
  struct Case {
    uint64_t id;
    const char* text;
  } cases[] = {
      {0, "00000000000"},
      {~uint64_t{0}, "F~~~~~~~~~~"},
      {1, "00000000001"},
      {63, "0000000000~"},
      {64, "00000000010"},
      {uint64_t{1} << 60, "10000000000"},
      {uint64_t{0xA} << 60, "A0000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatID(c.id), c.text) << c.id;
  }
}

TEST(SnowflakeText, AppendNextWritesElevenCharacters) {
  ManualClock clock;
  Generator gen(5, clock.clock());
  char buf[textSize + 1] = {};
  // A guard byte just past the span, to show that nothing is written beyond eleven characters.
  buf[textSize] = '#';
  gen.AppendNext(std::span<char, textSize>(buf, textSize));
  EXPECT_EQ(buf[textSize], '#');
  uint64_t id = (uint64_t{1000} << timeShift) | (uint64_t{5} << serverShift);
  EXPECT_EQ(std::string(buf, textSize), formatID(id));
}

TEST(SnowflakeGenerator, LayoutCarriesTimeMachineAndSequence) {
  ManualClock clock;
  Generator gen(7, clock.clock());
  uint64_t first = gen.Next();
  EXPECT_EQ(timePart(first), 1000u);
  EXPECT_EQ((first >> serverShift) & serverMax, 7u);
  EXPECT_EQ(sequence(first), 0u);
  uint64_t second = gen.Next();
  EXPECT_EQ(second, first + 1);  // same millisecond: next sequence
  clock.ms->store(epoch + 1001);
  uint64_t third = gen.Next();
  EXPECT_EQ(timePart(third), 1001u);
  EXPECT_EQ(sequence(third), 0u);
}

TEST(SnowflakeGenerator, FullSequenceBorrowsTheNextMillisecond) {
  ManualClock clock;
  Generator gen(0, clock.clock());
  uint64_t last = 0;
  // Uses up sequences 0 to 4095 of millisecond 1000.
  for (int i = 0; i < 4096; ++i) last = gen.Next();
  EXPECT_EQ(timePart(last), 1000u);
  EXPECT_EQ(sequence(last), 4095u);
  uint64_t overflow = gen.Next();  // the 4097th in the same millisecond
  EXPECT_EQ(timePart(overflow), 1001u);
  EXPECT_EQ(sequence(overflow), 0u);
  // The clock reaching the borrowed millisecond must not repeat it.
  clock.ms->store(epoch + 1001);
  // The clock now equals the time part in the state, not more, so the sequence goes on from 0 to
  // 1.
  EXPECT_GT(gen.Next(), overflow);
}

TEST(SnowflakeGenerator, ClockSetBackKeepsIncreasing) {
  ManualClock clock;
  Generator gen(0, clock.clock());
  clock.ms->store(epoch + 5000);
  uint64_t before = gen.Next();
  clock.ms->store(epoch + 10);
  uint64_t after = gen.Next();
  EXPECT_EQ(after, before + 1);
  EXPECT_EQ(timePart(after), 5000u);
}

TEST(SnowflakeGenerator, ConcurrentIDsAreUnique) {
  Generator gen(3);
  constexpr int threads = 4, perThread = 20000;
  std::vector<std::vector<uint64_t>> got(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      got[t].reserve(perThread);
      for (int i = 0; i < perThread; ++i) got[t].push_back(gen.Next());
    });
  }
  for (auto& w : workers) w.join();
  std::set<uint64_t> all;
  for (const auto& ids : got) {
    // Within one thread the IDs must also rise, which the set alone would not show.
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), std::size_t{threads * perThread});
}

TEST(SnowflakeGenerator, MachineIDRange) {
  Generator top(1023);
  EXPECT_EQ(top.MachineID(), 1023);
  EXPECT_DEATH(Generator(1024), "invalid machine id; must be 0 ≤ id < 1024");
  EXPECT_DEATH(Generator(-1), "invalid machine id; must be 0 ≤ id < 1024");
}

}  // namespace
}  // namespace korvand::snowflake
