// The choice of the data node that entropy talks to, with a generator the
// test fixes.
#include <gtest/gtest.h>

#include <set>

#include "cmd/korvand-ctl/entropy/entropy.h"

namespace korvand::cmd::korvand_ctl::entropy {
namespace {

meta::control::DataNode node(uint64_t id, std::string httpAddr) {
  meta::control::DataNode n;
  n.ID = id;
  n.TCPAddr = "10.0.0." + std::to_string(id) + ":8088";
  n.HTTPAddr = std::move(httpAddr);
  return n;
}

TEST(ChooseDataNode, ReachesEveryNodeWithAnAddressAndNoOther) {
  // The second node's announcement has expired: it has no address.
  const std::vector<meta::control::DataNode> nodes{node(1, "d1:8086"), node(2, ""), node(3, "d3:8086"),
                                                   node(4, "d4:8086")};
  std::map<std::string, int> seen;
  std::mt19937_64 random(12345);
  for (int i = 0; i < 3000; ++i) {
    auto chosen = chooseDataNode(nodes, random);
    ASSERT_TRUE(chosen);
    ++seen[*chosen];
  }
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [addr, count] : seen) {
    EXPECT_NE(addr, "");
    // Uniform: each of three near 1000 (far outside chance to miss).
    EXPECT_GT(count, 850) << addr;
    EXPECT_LT(count, 1150) << addr;
  }
  // The same seed makes the same choices, so a run can be repeated.
  std::mt19937_64 again(12345), once(12345);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(chooseDataNode(nodes, again), chooseDataNode(nodes, once));
}

TEST(ChooseDataNode, NoneWithoutAReachableNode) {
  std::mt19937_64 random(1);
  EXPECT_EQ(chooseDataNode({}, random), std::nullopt);
  EXPECT_EQ(chooseDataNode({node(1, ""), node(2, "")}, random), std::nullopt);
  EXPECT_EQ(chooseDataNode({node(1, ""), node(2, "only:8086")}, random), "only:8086");
}

}  // namespace
}  // namespace korvand::cmd::korvand_ctl::entropy
