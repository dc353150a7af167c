// The operations whose writes come with the membership and shard-move work,
// and the reads of users and roles. Every write here answers
// ErrNotImplemented.
#include "meta/store/published.h"
#include "meta/store/store.h"

namespace korvand::meta::store {

namespace {

template <typename T>
std::shared_ptr<const T> inside(const DataPtr& data, const T* part) {
  return part ? std::shared_ptr<const T>(data, part) : nullptr;
}

}  // namespace

// ---- reads of the published state ----

bool Store::authorized(const std::string& username, const std::string& resource, Permission permission) {
  ScopedPermissions requested;
  requested.Add(resource, {permission});
  return snapshot()->Authorized(username, requested);
}

bool Store::authorizedScoped(const std::string& username, const ScopedPermissions& permissions) {
  return snapshot()->Authorized(username, permissions);
}

UserPtr Store::user(const std::string& name) {
  DataPtr data = snapshot();
  return inside(data, data->User(name));
}

UsersPtr Store::users() {
  DataPtr data = snapshot();
  return inside(data, &data->Users.items());
}

RolePtr Store::role(const std::string& name) {
  DataPtr data = snapshot();
  return inside(data, data->Role(name));
}

RolesPtr Store::roles() {
  DataPtr data = snapshot();
  return inside(data, &data->Roles);
}

// ---- writes still to come ----

Error Store::copyShard(const std::string&, const std::string&, uint64_t) { return ErrNotImplemented; }
Result<std::vector<rpc::CopyShardStatus>> Store::copyShardStatus() { return fail(ErrNotImplemented); }
Error Store::killCopyShard(const std::string&, const std::string&, uint64_t) { return ErrNotImplemented; }
Error Store::removeShard(const std::string&, uint64_t) { return ErrNotImplemented; }

}  // namespace korvand::meta::store
