// Named leases that a meta node hands out to the nodes asking for them. The
// table lives in one process only: it is neither replicated nor stored.
// `Acquire` may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/time.h"

namespace korvand::services::meta {

struct Lease {
  std::string Name;
  timeutil::Time Expiration;
  uint64_t Owner = 0;
  bool operator==(const Lease&) const = default;
};

// {"name":…,"expiration":…,"owner":…}: the expiration as RFC 3339 text with
// up to nine fraction digits and the local zone's offset; no line feed.
std::string leaseJSON(const Lease& lease);
// Reads that form: keys match regardless of letter case, unknown keys are
// ignored, and absent ones leave the field at its zero value.
Result<Lease> parseLeaseJSON(std::string_view text);

struct AcquireResult {
  Lease lease;  // a copy of the stored lease, also when `err` is set
  Error err;    // "another node has the lease" when held by another node
};

class Leases {
 public:
  explicit Leases(int64_t leaseNanos) : leaseNanos_(leaseNanos) {}

  // Grants or renews `name` for `nodeID` at `now` unless another node holds
  // it past `now`; a lease expiring exactly at `now` is still held.
  AcquireResult Acquire(std::string_view name, uint64_t nodeID, timeutil::Time now);

 private:
  std::mutex mu_;  // guards leases_
  std::map<std::string, Lease, std::less<>> leases_;
  const int64_t leaseNanos_;
};

}  // namespace korvand::services::meta
