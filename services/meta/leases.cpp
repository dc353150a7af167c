/*
 * Grants named leases from a mutex-guarded table, judging expiry by the time the caller passes in,
 * and converts a single lease to and from JSON.
 */
#include "services/meta/leases.h"

#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"
#include "pkg/timeutil/local.h"

namespace korvand::services::meta {

AcquireResult Leases::Acquire(std::string_view name, uint64_t nodeID, timeutil::Time now) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(name);
  if (it == leases_.end()) {
    it = leases_.emplace(std::string(name), Lease{std::string(name), now.add(leaseNanos_), nodeID}).first;
    return {it->second, {}};
  }
  Lease& lease = it->second;
  // The owner may renew at any time, even after expiry. The new term counts from `now`, not from
  // the old expiration: a 60 s lease taken at 0 and renewed at 30 s ends at 90 s.
  if (now.after(lease.Expiration) || lease.Owner == nodeID) {
    lease.Expiration = now.add(leaseNanos_);
    lease.Owner = nodeID;
    return {lease, {}};
  }
  return {lease, Error::message("another node has the lease")};
}

std::string leaseJSON(const Lease& lease) {
  jsonio::Writer w;
  w.beginObject();
  w.key("name").string(lease.Name);
  w.key("expiration").time(lease.Expiration, timeutil::localOffsetSeconds(lease.Expiration));
  w.key("owner").unsignedInteger(lease.Owner);
  w.endObject();
  return w.take();
}

Result<Lease> parseLeaseJSON(std::string_view text) {
  auto json = jsonio::parse(text);
  if (!json) return fail(json.error());
  Lease lease;
  // A JSON null gives a zero lease without an error, while other values that are not objects are
  // refused.
  if (json->is_null()) return lease;
  if (!json->is_object()) return fail(errorf("json: cannot unmarshal {} into a lease", json->type_name()));
  if (Error err = jsonio::read(*json, "name", lease.Name)) return fail(err);
  if (Error err = jsonio::read(*json, "expiration", lease.Expiration)) return fail(err);
  if (Error err = jsonio::read(*json, "owner", lease.Owner)) return fail(err);
  return lease;
}

}  // namespace korvand::services::meta
