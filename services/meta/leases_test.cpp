#include "services/meta/leases.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvand::services::meta {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
const timeutil::Time kStart = timeutil::Time::fromUnixNanos(1'700'000'000 * kSecond);

TEST(Leases, AcquireRenewAndTakeOver) {
  Leases leases(60 * kSecond);
  AcquireResult first = leases.Acquire("cq", 1, kStart);
  ASSERT_TRUE(first.err.ok());
  EXPECT_EQ(first.lease, (Lease{"cq", kStart.add(60 * kSecond), 1}));

  // Held by node 1 up to and including its expiration.
  for (int64_t offset : {int64_t{1}, 60 * kSecond}) {
    AcquireResult refused = leases.Acquire("cq", 2, kStart.add(offset));
    EXPECT_EQ(refused.err.str(), "another node has the lease");
    EXPECT_EQ(refused.lease, first.lease);
  }

  AcquireResult renewed = leases.Acquire("cq", 1, kStart.add(30 * kSecond));
  ASSERT_TRUE(renewed.err.ok());
  EXPECT_EQ(renewed.lease.Expiration, kStart.add(90 * kSecond));

  timeutil::Time late = kStart.add(90 * kSecond + 1);
  AcquireResult taken = leases.Acquire("cq", 2, late);
  ASSERT_TRUE(taken.err.ok());
  EXPECT_EQ(taken.lease, (Lease{"cq", late.add(60 * kSecond), 2}));

  // Names are independent.
  EXPECT_TRUE(leases.Acquire("other", 1, late).err.ok());
}

TEST(Leases, ConcurrentAcquireHasOneWinner) {
  Leases leases(60 * kSecond);
  std::vector<std::thread> threads;
  std::vector<int> won(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { won[i] = leases.Acquire("x", static_cast<uint64_t>(i + 1), kStart).err.ok(); });
  }
  for (auto& t : threads) t.join();
  int winners = 0;
  for (int w : won) winners += w;
  EXPECT_EQ(winners, 1);
}

}  // namespace
}  // namespace korvand::services::meta
