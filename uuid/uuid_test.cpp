/*
 * Pins the exact text of UUIDs made from a fixed node, fixed times and chosen counter starts. The
 * process-wide generator is checked only by shape and stability, since its node and time differ
 * between hosts and runs. The last test drives one shared Generator from several threads.
 */
#include "uuid/uuid.h"

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvand::uuid {
namespace {

const Node testNode = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};

// The counter is raised before use, so a start of 0 gives sequence 1: the group reads 8001, then
// 8002 for the same time. The leading 8 is the variant bits 10 above the fourteen sequence bits.
TEST(UUIDLayout, UnixEpochAsFirstUUID) {
  Generator gen(testNode);
  EXPECT_EQ(gen.FromTime(0, 0).String(), "13814000-1dd2-11b2-8001-0242ac110002");
  EXPECT_EQ(gen.FromTime(0, 0).String(), "13814000-1dd2-11b2-8002-0242ac110002");
}

TEST(UUIDLayout, TimestampFields) {
  // The text puts the low 32 timestamp bits first: 0x1EBF568F9CC0987 splits into f9cc0987, f568
  // and 1eb, and the version digit 1 in front makes the last 11eb.
  struct Case {
    int64_t seconds;
    uint32_t nanos;
    uint64_t timestamp;
    const char* prefix;
  } cases[] = {
      {0, 0, 0x01B21DD213814000, "13814000-1dd2-11b2-"},
      {0, 99, 0x01B21DD213814000, "13814000-1dd2-11b2-"},  // below 100 ns is cut
      {0, 100, 0x01B21DD213814001, "13814001-1dd2-11b2-"},
      {timeBase, 0, 0, "00000000-0000-1000-"},
      // 2021-08-04T21:14:38.1234567Z
      {1628111678, 123456789, 0x1EBF568F9CC0987, "f9cc0987-f568-11eb-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timestamp(c.seconds, c.nanos), c.timestamp) << c.seconds;
    Generator gen(testNode);
    EXPECT_EQ(gen.FromTime(c.seconds, c.nanos).String().substr(0, 19), c.prefix) << c.seconds;
  }
}

TEST(UUIDLayout, ClockSequenceKeepsFourteenBits) {
  struct Case {
    uint32_t counterBefore;
    const char* group;
  } cases[] = {
      {0, "8001"},
      {0x3FFE, "bfff"},
      {0x3FFF, "8000"},   // counter 16384: the same bits as 0
      {16384, "8001"},
      {UINT32_MAX, "8000"},  // the 32-bit counter wraps to 0
  };
  // A start of 0x3FFE is raised to 0x3FFF, which under the variant bits is bfff, the highest
  // group.
  for (const auto& c : cases) {
    Generator gen(testNode, c.counterBefore);
    EXPECT_EQ(gen.FromTime(0, 0).String().substr(19, 4), c.group) << c.counterBefore;
  }
}

TEST(UUIDLayout, TextShape) {
  std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 50; ++i) {
    std::string text = TimeUUID().String();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    EXPECT_EQ(text[14], '1');
  }
}

TEST(UUIDNode, ChoiceSkipsShortAndZeroAddresses) {
  using Addresses = std::vector<std::vector<uint8_t>>;
  struct Case {
    Addresses addresses;
    std::optional<Node> node;
  } cases[] = {
      {{}, std::nullopt},
      {{{0, 0, 0, 0, 0, 0}}, std::nullopt},  // loopback
      {{{1, 2, 3, 4}}, std::nullopt},
      {{{0, 0, 0, 0, 0, 0}, {1, 2, 3}, {9, 8, 7, 6, 5, 4}, {1, 1, 1, 1, 1, 1}}, Node{9, 8, 7, 6, 5, 4}},
      {{{1, 2, 3, 4, 5, 6, 7, 8}}, Node{1, 2, 3, 4, 5, 6}},  // longer: first six bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseNode(c.addresses), c.node);
  }
}

TEST(UUIDNode, ProcessNodeIsStable) {
  UUID a = TimeUUID(), b = TimeUUID();
  EXPECT_TRUE(std::equal(a.bytes.begin() + 10, a.bytes.end(), b.bytes.begin() + 10));
  auto addresses = interfaceAddresses();
  // Without a usable address the node is random, so only its sameness can be checked.
  if (auto node = chooseNode(addresses)) {
    EXPECT_TRUE(std::equal(node->begin(), node->end(), a.bytes.begin() + 10));
  }
}

TEST(UUIDConcurrency, SequencesAreDistinct) {
  // Time and node are fixed, so only the clock sequence tells these UUIDs apart; 8000 of them fit
  // into its 16384 values without a repeat.
  Generator gen(testNode);
  constexpr int threads = 4, perThread = 2000;
  std::vector<std::vector<std::string>> got(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) got[t].push_back(gen.FromTime(0, 0).String());
    });
  }
  for (auto& w : workers) w.join();
  std::set<std::string> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), std::size_t{threads * perThread});
}

}  // namespace
}  // namespace korvand::uuid
