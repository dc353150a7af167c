#include "services/meta/leases.h"

namespace korvand::services::meta {

AcquireResult Leases::Acquire(std::string_view name, uint64_t nodeID, timeutil::Time now) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(name);
  if (it == leases_.end()) {
    it = leases_.emplace(std::string(name), Lease{std::string(name), now.add(leaseNanos_), nodeID}).first;
    return {it->second, {}};
  }
  Lease& lease = it->second;
  if (now.after(lease.Expiration) || lease.Owner == nodeID) {
    lease.Expiration = now.add(leaseNanos_);
    lease.Owner = nodeID;
    return {lease, {}};
  }
  return {lease, Error::message("another node has the lease")};
}

}  // namespace korvand::services::meta
