// The cluster state as the `ClusterData` snapshot message.
#include <algorithm>

#include "meta/data_codec.h"
#include "rpc/internal/codec.h"

namespace korvand::meta {

namespace {

void marshalMatch(const Match& match, pinternal::StringMatch& out) {
  out.set_match(match.Kind);
  out.set_value(match.Value);
}

Match unmarshalMatch(const pinternal::StringMatch& record) { return Match{record.match(), record.value()}; }

std::vector<std::string> texts(const google::protobuf::RepeatedPtrField<std::string>& values) {
  return {values.begin(), values.end()};
}

template <typename Records>
uint64_t highestID(const Records& records) {
  uint64_t highest = 0;
  for (const auto& r : records) highest = std::max(highest, r.ID);
  return highest;
}

}  // namespace

void marshalPermissions(const ScopedPermissions& permissions, ScopedPermissionRecords& out) {
  for (const auto& [resource, set] : permissions.entries()) {
    pinternal::ScopedPermission* record = out.Add();
    record->set_resource(resource);
    for (Permission p : set.values()) record->add_permissions(static_cast<int32_t>(p));
  }
}

void unmarshalPermissions(const ScopedPermissionRecords& records, ScopedPermissions& permissions) {
  for (const pinternal::ScopedPermission& record : records) {
    std::vector<Permission> values(record.permissions().begin(), record.permissions().end());
    permissions.Add(record.resource(), values);
  }
}

void marshalSelector(const Selector& selector, pinternal::SeriesSelector& out) {
  marshalMatch(selector.Database, *out.mutable_database());
  marshalMatch(selector.Measurement, *out.mutable_measurement());
  for (const Tag& tag : selector.Tags) {
    pinternal::TagMatch* record = out.add_tags();
    record->set_key(tag.Key);
    record->set_match(tag.Match);
    record->set_value(tag.Value);
  }
}

Selector unmarshalSelector(const pinternal::SeriesSelector& record) {
  Selector selector;
  selector.Database = unmarshalMatch(record.database());
  selector.Measurement = unmarshalMatch(record.measurement());
  for (const pinternal::TagMatch& tag : record.tags()) selector.Tags.push_back({tag.key(), tag.match(), tag.value()});
  return selector;
}

void marshalNode(const NodeInfo& node, pinternal::NodeInfo& out) {
  out.set_id(node.ID);
  out.set_host(node.Host);
  out.set_tcphost(node.TCPHost);
  for (uint64_t id : node.PendingShardOwners) out.add_pendingshardowners(id);
  out.set_passive(node.Passive);
}

NodeInfo unmarshalNode(const pinternal::NodeInfo& record) {
  NodeInfo node;
  node.ID = record.id();
  node.Host = record.host();
  node.TCPHost = record.tcphost();
  node.PendingShardOwners.assign(record.pendingshardowners().begin(), record.pendingshardowners().end());
  node.Passive = record.passive();
  return node;
}

void marshalRole(const RoleInfo& role, pinternal::RoleInfo& out) {
  out.set_name(role.Name);
  marshalPermissions(role.Permissions, *out.mutable_permissions());
  for (const std::string& user : role.Users) out.add_users(user);
}

RoleInfo unmarshalRole(const pinternal::RoleInfo& record) {
  RoleInfo role;
  role.Name = record.name();
  unmarshalPermissions(record.permissions(), role.Permissions);
  role.Users = texts(record.users());
  return role;
}

void marshalUser(const UserInfo& user, pinternal::UserInfo& out) {
  out.set_name(user.Name);
  out.set_hash(user.Hash);
  marshalPermissions(user.Permissions, *out.mutable_permissions());
}

UserInfo unmarshalUser(const pinternal::UserInfo& record) {
  UserInfo user(record.name(), record.hash());
  unmarshalPermissions(record.permissions(), user.Permissions);
  return user;
}

void marshalGrant(const Grant& grant, pinternal::Grant& out) {
  out.set_id(grant.ID);
  marshalSelector(grant.Selector, *out.mutable_selector());
  for (const std::string& p : grant.Permissions) out.add_permissions(p);
  for (const FGARole& role : grant.Roles) out.add_roles(role.Name);
  for (const FGAUser& user : grant.Users) out.add_users(user.Name);
}

Grant unmarshalGrant(const pinternal::Grant& record) {
  Grant grant;
  grant.ID = record.id();
  grant.Selector = unmarshalSelector(record.selector());
  grant.Permissions = texts(record.permissions());
  for (const std::string& name : record.roles()) grant.Roles.push_back({name});
  for (const std::string& name : record.users()) grant.Users.push_back({name});
  return grant;
}

void marshalRestriction(const Restriction& restriction, pinternal::Restriction& out) {
  out.set_id(restriction.ID);
  marshalSelector(restriction.Selector, *out.mutable_selector());
  for (const std::string& p : restriction.Permissions) out.add_permissions(p);
}

Restriction unmarshalRestriction(const pinternal::Restriction& record) {
  Restriction restriction;
  restriction.ID = record.id();
  restriction.Selector = unmarshalSelector(record.selector());
  restriction.Permissions = texts(record.permissions());
  return restriction;
}

Result<std::string> Data::MarshalBinary() const {
  pinternal::ClusterData message;
  auto baseBytes = base().MarshalBinary();
  if (!baseBytes) return fail(Error::message("unable to marshal data"));
  message.set_data(std::move(*baseBytes));
  message.set_maxnodeid(MaxNodeID);
  for (const NodeInfo& node : DataNodes) marshalNode(node, *message.add_datanodes());
  for (const NodeInfo& node : MetaNodes) marshalNode(node, *message.add_metanodes());
  for (const RoleInfo& role : Roles) marshalRole(role, *message.add_roles());
  for (const UserInfo& user : Users) marshalUser(user, *message.add_users());
  message.set_version(Version);
  for (const Grant& grant : Grants) marshalGrant(grant, *message.add_grants());
  for (const Restriction& r : Restrictions) marshalRestriction(r, *message.add_restrictions());
  message.mutable_ldapconfig()->set_toml(LDAPConfigTOML);
  if (MaxGrantID != 0) message.set_maxgrantid(MaxGrantID);
  if (MaxRestrictionID != 0) message.set_maxrestrictionid(MaxRestrictionID);
  return rpc::internal::marshal(message);
}

Error Data::UnmarshalBinary(std::string_view data) {
  pinternal::ClusterData message;
  if (Error err = rpc::internal::unmarshal(data, message)) return err;

  Data decoded;
  if (decoded.base().UnmarshalBinary(message.data())) return Error::message("unable to unmarshal data");
  decoded.Version = message.version();
  decoded.MaxNodeID = message.maxnodeid();
  for (const auto& node : message.metanodes()) decoded.MetaNodes.push_back(unmarshalNode(node));
  for (const auto& node : message.datanodes()) decoded.DataNodes.push_back(unmarshalNode(node));
  for (const auto& role : message.roles()) decoded.Roles.push_back(unmarshalRole(role));
  for (const auto& user : message.users()) decoded.Users.push_back(unmarshalUser(user));
  for (const auto& grant : message.grants()) decoded.Grants.push_back(unmarshalGrant(grant));
  for (const auto& r : message.restrictions()) decoded.Restrictions.push_back(unmarshalRestriction(r));
  // A counter never falls below an ID in use; with nothing stored and no
  // counter carried it keeps what this state had.
  decoded.MaxGrantID = std::max(decoded.Grants.empty() ? MaxGrantID : highestID(decoded.Grants), message.maxgrantid());
  decoded.MaxRestrictionID = std::max(
      decoded.Restrictions.empty() ? MaxRestrictionID : highestID(decoded.Restrictions), message.maxrestrictionid());
  decoded.LDAPConfigTOML = message.ldapconfig().toml();
  decoded.adminExists = decoded.computeAdminUserExists();
  *this = std::move(decoded);
  return {};
}

}  // namespace korvand::meta
