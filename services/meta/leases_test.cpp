/*
 * Exercises lease granting, renewal, refusal and takeover, a race between threads, and the JSON
 * form. Times are offsets from a fixed start passed to `Acquire`, so nothing waits on a real
 * clock.
 */
#include "services/meta/leases.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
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

  // Renewing at 30 s moves the end from 60 s to 90 s, counted from the renewal.
  AcquireResult renewed = leases.Acquire("cq", 1, kStart.add(30 * kSecond));
  ASSERT_TRUE(renewed.err.ok());
  EXPECT_EQ(renewed.lease.Expiration, kStart.add(90 * kSecond));

  // One nanosecond past the renewed expiration is the first instant at which node 2 can take over.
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
  // Each thread writes its own int, so no lock is needed; a vector of bool packs its elements
  // together and would race.
  std::vector<int> won(8, 0);
  for (int i = 0; i < 8; ++i) {
    // The node IDs 1 to 8 must differ, since a second call by the owner is a renewal and would
    // count as another win. The shared start time keeps the lease from expiring in between.
    threads.emplace_back([&, i] { won[i] = leases.Acquire("x", static_cast<uint64_t>(i + 1), kStart).err.ok(); });
  }
  for (auto& t : threads) t.join();
  int winners = 0;
  for (int w : won) winners += w;
  EXPECT_EQ(winners, 1);
}

TEST(Leases, JsonInLocalZone) {
  // A fixed zone two hours east, so the offset in the text is known.
  setenv("TZ", "EET-2", 1);
  // The C library rereads TZ here. The setting is process-wide and stays in place after this test.
  tzset();
  Lease lease{"cq\"<", timeutil::Time::fromUnix(1'700'000'000, 120'000'000), 18446744073709551615u};
  std::string json = leaseJSON(lease);
  // 22:13:20 UTC becomes 00:13:20 on the next day at +02:00, and the fraction loses its trailing
  // zeros.
  EXPECT_EQ(json, R"({"name":"cq\"\u003c","expiration":"2023-11-15T00:13:20.12+02:00","owner":18446744073709551615})");
  auto back = parseLeaseJSON(json);
  ASSERT_TRUE(back.has_value()) << back.error().str();
  EXPECT_EQ(*back, lease);

  auto loose = parseLeaseJSON(R"({"NAME":"x","Owner":3,"extra":[1],"expiration":"2023-11-14T22:13:20Z"})");
  ASSERT_TRUE(loose.has_value()) << loose.error().str();
  EXPECT_EQ(*loose, (Lease{"x", timeutil::Time::fromUnix(1'700'000'000, 0), 3}));
  EXPECT_FALSE(parseLeaseJSON(R"({"owner":"3"})").has_value());
  EXPECT_FALSE(parseLeaseJSON("[]").has_value());
  EXPECT_FALSE(parseLeaseJSON("{").has_value());
}

}  // namespace
}  // namespace korvand::services::meta
