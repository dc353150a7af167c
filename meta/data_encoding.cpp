// The cluster state as the `ClusterData` snapshot message.
#include <algorithm>

#include "meta/data_codec.h"
#include "pkg/protowire/message.h"
#include "pkg/protowire/writer.h"
#include "services/meta/encoding_direct.h"

namespace korvand::meta {

namespace {

// Sets both fields even when they are empty, so they count as present; matchSize and writeMatch do
// the same.
void marshalMatch(const Match& match, pinternal::StringMatch& out) {
  out.set_match(match.Kind);
  out.set_value(match.Value);
}

Match unmarshalMatch(const pinternal::StringMatch& record) { return Match{record.match(), record.value()}; }

std::vector<std::string> texts(const google::protobuf::RepeatedPtrField<std::string>& values) {
  return {values.begin(), values.end()};
}

// Gives 0 for an empty list, which UnmarshalBinary tells apart by testing for emptiness itself.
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
    // The values go out as plain integers, one element each, which the direct writer repeats with
    // one field 2 per value.
    for (Permission p : set.values()) record->add_permissions(static_cast<int32_t>(p));
  }
}

void unmarshalPermissions(const ScopedPermissionRecords& records, ScopedPermissions& permissions) {
  for (const pinternal::ScopedPermission& record : records) {
    std::vector<Permission> values(record.permissions().begin(), record.permissions().end());
    // Add merges into what is there, so order and repeats in the records do not matter: "db" with
    // {9, 8, 9} and again with {1} ends as {1, 8, 9}. A record without values leaves no entry for
    // its resource.
    permissions.Add(record.resource(), values);
  }
}

void marshalSelector(const Selector& selector, pinternal::SeriesSelector& out) {
  // The mutable accessors mark both matches as present even if nothing is in them. The decoder
  // refuses a selector that lacks its measurement.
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
  // Written for false as well, as nodeSize and writeNode do.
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

// The cached access list is left out: it is derived from the state's rules and can be built again
// after decoding.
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
  // Roles and users are stored by name alone; unmarshalGrant rebuilds the entries from the names.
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

// ---- the snapshot, written straight from the records ----
//
// Snapshots are encoded for every long-poll answer, backup and Raft snapshot;
// building the generated messages first would cost several times the
// writing. The bytes are the runtime's for the messages the message form
// above builds: fields in number order, every field it sets.

namespace {

using protowire::bytesFieldSize;
using protowire::intFieldSize;
using protowire::uintFieldSize;
using protowire::Writer;

// Must count exactly what writeNode writes, because the sum becomes the length in front of the
// record. A node with ID 1, no Host, TCPHost "h:8088" and Passive false takes 2 + 2 + 8 + 2 = 14
// bytes.
size_t nodeSize(const NodeInfo& n) {
  size_t size = uintFieldSize(1, n.ID) + bytesFieldSize(2, n.Host.size()) + bytesFieldSize(3, n.TCPHost.size()) +
                uintFieldSize(5, n.Passive ? 1 : 0);
  for (uint64_t id : n.PendingShardOwners) size += uintFieldSize(4, id);
  return size;
}

void writeNode(Writer& w, int field, const NodeInfo& n) {
  w.message(field, nodeSize(n));
  w.uintField(1, n.ID);
  w.bytesField(2, n.Host);
  w.bytesField(3, n.TCPHost);
  // Field 4 has to go between 3 and 5 to keep number order; in nodeSize the order of the terms
  // makes no difference.
  for (uint64_t id : n.PendingShardOwners) w.uintField(4, id);
  w.boolField(5, n.Passive);
}

size_t permissionSize(const std::string& resource, const PermissionsSet& set) {
  size_t size = bytesFieldSize(1, resource.size());
  // The size depends on the value, since protobuf writes a negative int32 as a ten-byte varint
  // while small positive values take one byte.
  for (Permission p : set.values()) size += intFieldSize(2, static_cast<int32_t>(p));
  return size;
}

// Each resource is a record of its own with tag and length, an empty set included. For "db" with
// {1, 8} the content is 4 + 2 + 2 = 8 bytes and the whole record 10.
size_t permissionsSize(int field, const ScopedPermissions& permissions) {
  size_t size = 0;
  for (const auto& [resource, set] : permissions.entries()) size += bytesFieldSize(field, permissionSize(resource, set));
  return size;
}

void writePermissions(Writer& w, int field, const ScopedPermissions& permissions) {
  for (const auto& [resource, set] : permissions.entries()) {
    // The length stands before the content, so the size is worked out again here; it must agree
    // with what permissionsSize counted for the enclosing record.
    w.message(field, permissionSize(resource, set));
    w.bytesField(1, resource);
    for (Permission p : set.values()) w.intField(2, static_cast<int32_t>(p));
  }
}

size_t roleSize(const RoleInfo& r) {
  size_t size = bytesFieldSize(1, r.Name.size()) + permissionsSize(2, r.Permissions);
  for (const std::string& u : r.Users) size += bytesFieldSize(3, u.size());
  return size;
}

size_t userSize(const UserInfo& u) {
  return bytesFieldSize(1, u.Name.size()) + bytesFieldSize(2, u.Hash.size()) + permissionsSize(3, u.Permissions);
}

size_t matchSize(const Match& m) { return bytesFieldSize(1, m.Kind.size()) + bytesFieldSize(2, m.Value.size()); }

size_t tagSize(const Tag& t) { return bytesFieldSize(1, t.Key.size()) + bytesFieldSize(2, t.Match.size()) + bytesFieldSize(3, t.Value.size()); }

// An empty match still takes 4 bytes, or 6 with its own tag and length, so a selector with nothing
// in it is 12 bytes long and not 0.
size_t selectorSize(const Selector& s) {
  size_t size = bytesFieldSize(1, matchSize(s.Database)) + bytesFieldSize(2, matchSize(s.Measurement));
  for (const Tag& t : s.Tags) size += bytesFieldSize(3, tagSize(t));
  return size;
}

void writeMatch(Writer& w, int field, const Match& m) {
  w.message(field, matchSize(m));
  w.bytesField(1, m.Kind);
  w.bytesField(2, m.Value);
}

// Field 3 repeats once per tag, after both matches. Each nested message begins with the length
// from the size function that matches its content.
void writeSelector(Writer& w, int field, const Selector& s) {
  w.message(field, selectorSize(s));
  writeMatch(w, 1, s.Database);
  writeMatch(w, 2, s.Measurement);
  for (const Tag& t : s.Tags) {
    w.message(3, tagSize(t));
    w.bytesField(1, t.Key);
    w.bytesField(2, t.Match);
    w.bytesField(3, t.Value);
  }
}

size_t textsSize(int field, const std::vector<std::string>& texts) {
  size_t size = 0;
  for (const std::string& t : texts) size += bytesFieldSize(field, t.size());
  return size;
}

// Counts just the names, as the entries' names are all that is written of them.
template <typename Named>
size_t namesSize(int field, const std::vector<Named>& records) {
  size_t size = 0;
  for (const Named& r : records) size += bytesFieldSize(field, r.Name.size());
  return size;
}

// Users are field 6 and not 5; the numbers here must match those in MarshalBinary's grant loop and
// in the schema.
size_t grantSize(const Grant& g) {
  return uintFieldSize(1, g.ID) + bytesFieldSize(2, selectorSize(g.Selector)) + textsSize(3, g.Permissions) +
         namesSize(4, g.Roles) + namesSize(6, g.Users);
}

size_t restrictionSize(const Restriction& r) {
  return uintFieldSize(1, r.ID) + bytesFieldSize(2, selectorSize(r.Selector)) + textsSize(3, r.Permissions);
}

}  // namespace

// Works in two passes: the first adds up the size of everything, the second writes into a buffer
// of exactly that size. A field that is added or changed needs the same change in both passes and
// in the message form above.
Result<std::string> Data::MarshalBinary() const {
  services::meta::BaseStateEncoding baseEncoding(base());
  // The LDAP record is written even without any text, as a message holding one empty field, so it
  // takes at least 4 bytes in the snapshot.
  const size_t ldapSize = bytesFieldSize(1, LDAPConfigTOML.size());
  // The users are most of what the cluster fields hold: each is sized once.
  protowire::SizeCache userSizes;

  // The parts that are present in every snapshot. For an empty state the base takes 14 bytes with
  // tag and length, MaxNodeID and Version 2 each and the LDAP record 4, 22 in all.
  size_t size = bytesFieldSize(1, baseEncoding.size()) + uintFieldSize(2, MaxNodeID) + uintFieldSize(7, Version) +
                bytesFieldSize(10, ldapSize);
  for (const NodeInfo& n : DataNodes) size += bytesFieldSize(3, nodeSize(n));
  for (const NodeInfo& n : MetaNodes) size += bytesFieldSize(4, nodeSize(n));
  for (const RoleInfo& r : Roles) size += bytesFieldSize(5, roleSize(r));
  // The sizes are remembered in the order of Users, and the writing loop takes them back one per
  // user. Both loops must walk the list alike, or records get each other's lengths.
  for (const UserInfo& u : Users) size += bytesFieldSize(6, userSizes.add(userSize(u)));
  for (const Grant& g : Grants) size += bytesFieldSize(8, grantSize(g));
  for (const Restriction& r : Restrictions) size += bytesFieldSize(9, restrictionSize(r));
  // A zero counter is left out because absence reads back as zero. The same condition guards the
  // write below, and the two must stay equal for the total to be right.
  if (MaxGrantID != 0) size += uintFieldSize(11, MaxGrantID);
  if (MaxRestrictionID != 0) size += uintFieldSize(12, MaxRestrictionID);

  auto out = protowire::writeExactly(size, [&](Writer& w) {
    w.message(1, baseEncoding.size());
    baseEncoding.write(w);
    w.uintField(2, MaxNodeID);
    for (const NodeInfo& n : DataNodes) writeNode(w, 3, n);
    for (const NodeInfo& n : MetaNodes) writeNode(w, 4, n);
    for (const RoleInfo& r : Roles) {
      w.message(5, roleSize(r));
      w.bytesField(1, r.Name);
      writePermissions(w, 2, r.Permissions);
      for (const std::string& u : r.Users) w.bytesField(3, u);
    }
    for (const UserInfo& u : Users) {
      w.message(6, userSizes.take());
      w.bytesField(1, u.Name);
      w.bytesField(2, u.Hash);
      writePermissions(w, 3, u.Permissions);
    }
    // Version is field 7, so it goes after the users and before the grants, though the first pass
    // counts it at the start.
    w.uintField(7, Version);
    for (const Grant& g : Grants) {
      w.message(8, grantSize(g));
      w.uintField(1, g.ID);
      writeSelector(w, 2, g.Selector);
      for (const std::string& p : g.Permissions) w.bytesField(3, p);
      for (const FGARole& r : g.Roles) w.bytesField(4, r.Name);
      for (const FGAUser& u : g.Users) w.bytesField(6, u.Name);
    }
    for (const Restriction& r : Restrictions) {
      w.message(9, restrictionSize(r));
      w.uintField(1, r.ID);
      writeSelector(w, 2, r.Selector);
      for (const std::string& p : r.Permissions) w.bytesField(3, p);
    }
    w.message(10, ldapSize);
    w.bytesField(1, LDAPConfigTOML);
    if (MaxGrantID != 0) w.uintField(11, MaxGrantID);
    if (MaxRestrictionID != 0) w.uintField(12, MaxRestrictionID);
  });
  if (!out) return fail(Error::message("unable to marshal data"));
  return out;
}

// Decodes into a fresh state and replaces this one as the last step, so each error return leaves
// the current state as it was.
Error Data::UnmarshalBinary(std::string_view data) {
  pinternal::ClusterData message;
  // Also fails when a required field is missing, for example a snapshot without MaxNodeID.
  if (Error err = protowire::unmarshal(data, message)) return err;

  Data decoded;
  if (decoded.base().UnmarshalBinary(message.data())) return Error::message("unable to unmarshal data");
  decoded.Version = message.version();
  decoded.MaxNodeID = message.maxnodeid();
  // Records are appended in the order they were written, with no sorting here, so the name order
  // that user() searches by has to come from the writer.
  for (const auto& node : message.metanodes()) decoded.MetaNodes.push_back(unmarshalNode(node));
  for (const auto& node : message.datanodes()) decoded.DataNodes.push_back(unmarshalNode(node));
  for (const auto& role : message.roles()) decoded.Roles.push_back(unmarshalRole(role));
  for (const auto& user : message.users()) decoded.Users.push_back(unmarshalUser(user));
  for (const auto& grant : message.grants()) decoded.Grants.push_back(unmarshalGrant(grant));
  for (const auto& r : message.restrictions()) decoded.Restrictions.push_back(unmarshalRestriction(r));
  // A counter never falls below an ID in use; with nothing stored and no
  // counter carried it keeps what this state had.
  decoded.MaxGrantID = std::max(decoded.Grants.empty() ? MaxGrantID : highestID(decoded.Grants), message.maxgrantid());
  // The MaxRestrictionID without a prefix is this state's own, still unreplaced. One stored
  // restriction with ID 2 and a carried counter of 4 give 4; no restrictions, no carried counter
  // and an old value of 5 give 5.
  decoded.MaxRestrictionID = std::max(
      decoded.Restrictions.empty() ? MaxRestrictionID : highestID(decoded.Restrictions), message.maxrestrictionid());
  decoded.LDAPConfigTOML = message.ldapconfig().toml();
  // The snapshot does not carry this flag. It is computed after users and roles are both in place,
  // since a role can make a user an administrator.
  decoded.adminExists = decoded.computeAdminUserExists();
  *this = std::move(decoded);
  return {};
}

}  // namespace korvand::meta
