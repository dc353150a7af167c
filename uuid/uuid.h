// Version-1 (time-based) UUIDs, used as request IDs. A UUID carries the
// 100-ns count since 1582-10-15, a 14-bit clock sequence taken from a
// process-wide counter that every UUID raises by one, and the node: the first
// usable hardware address of this host, or random bytes when there is none.
// Everything here is safe for concurrent use.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvand::uuid {

struct UUID {
  std::array<uint8_t, 16> bytes{};
  // 36 characters: lower-case hex in groups of 8-4-4-4-12.
  std::string String() const;
  friend bool operator==(const UUID&, const UUID&) = default;
};

using Node = std::array<uint8_t, 6>;

// Seconds from 1582-10-15 00:00:00 UTC to the Unix epoch, negated.
inline constexpr int64_t timeBase = -12219292800;

// The 60-bit timestamp of a point in time.
uint64_t timestamp(int64_t unixSeconds, uint32_t nanoseconds);

// Makes UUIDs for one node from its own clock-sequence counter.
class Generator {
 public:
  explicit Generator(Node node, uint32_t counter = 0) : node_(node), counter_(counter) {}
  // The UUID for a point in time; takes the next clock sequence.
  UUID FromTime(int64_t unixSeconds, uint32_t nanoseconds);
  const Node& node() const { return node_; }

 private:
  Node node_;  // written once
  std::atomic<uint32_t> counter_;
};

// The first 6 bytes of the first address at least 6 bytes long that is not
// all zeros (the loopback interface reports six zeros), in the order given.
std::optional<Node> chooseNode(std::span<const std::vector<uint8_t>> hardwareAddresses);
// The hardware addresses of the network interfaces, in the system's order.
std::vector<std::vector<uint8_t>> interfaceAddresses();

// The process-wide generator: its node is chosen at first use.
UUID FromTime(int64_t unixSeconds, uint32_t nanoseconds);
UUID TimeUUID();

}  // namespace korvand::uuid
