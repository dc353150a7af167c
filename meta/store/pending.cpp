// The operations whose writes come with the membership, shard-move, user,
// password, grant and LDAP work. Their reads are here already: they only
// look at the published state. Every write answers ErrNotImplemented.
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

Result<NodeInfo> Store::nodeByHTTPAddr(const std::string& httpAddr) {
  DataPtr data = snapshot();
  for (const NodeInfo& node : data->MetaNodes) {
    if (node.Host == httpAddr) return node;
  }
  return fail(ErrNodeNotFound);
}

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

meta::ACL Store::acl() { return snapshot()->ACL(); }

GrantsPtr Store::grants() {
  DataPtr data = snapshot();
  return inside(data, &data->Grants);
}

RestrictionsPtr Store::restrictions() {
  DataPtr data = snapshot();
  return inside(data, &data->Restrictions);
}

Result<std::string> Store::getLDAPConfig() {
  if (ldapService_ == nullptr) {
    return fail(Error::message("cannot get LDAP config if meta.ldap-allowed config is false"));
  }
  return snapshot()->LDAPConfigTOML;
}

// ---- writes still to come ----

Result<NodeInfo> Store::join(const NodeInfo&) { return fail(ErrNotImplemented); }
Error Store::leave(const NodeInfo&) { return ErrNotImplemented; }
Error Store::removePeer(const std::string&) { return ErrNotImplemented; }
Error Store::deleteDataNode(uint64_t) { return ErrNotImplemented; }
Result<NodeInfo> Store::updateDataNode(uint64_t, const std::string&) { return fail(ErrNotImplemented); }
Error Store::copyShard(const std::string&, const std::string&, uint64_t) { return ErrNotImplemented; }
Result<std::vector<rpc::CopyShardStatus>> Store::copyShardStatus() { return fail(ErrNotImplemented); }
Error Store::killCopyShard(const std::string&, const std::string&, uint64_t) { return ErrNotImplemented; }
Error Store::removeShard(const std::string&, uint64_t) { return ErrNotImplemented; }
Error Store::truncateShardGroups(int64_t) { return ErrNotImplemented; }
Error Store::updateRetentionPolicy(const std::string&, const std::string&,
                                   const services::meta::RetentionPolicyUpdate&) {
  return ErrNotImplemented;
}
Result<Grant> Store::createGrant(const Grant&) { return fail(ErrNotImplemented); }
Result<Grant> Store::updateGrant(const Grant&) { return fail(ErrNotImplemented); }
Error Store::deleteGrant(uint64_t) { return ErrNotImplemented; }
Result<Restriction> Store::createRestriction(const Restriction&) { return fail(ErrNotImplemented); }
Result<Restriction> Store::updateRestriction(const Restriction&) { return fail(ErrNotImplemented); }
Error Store::deleteRestriction(uint64_t) { return ErrNotImplemented; }
Error Store::setLDAPConfig(const std::string&) { return ErrNotImplemented; }

}  // namespace korvand::meta::store
