/*
 * Converts the RPC request and reply records to and from their protocol-buffer messages. Encoding
 * copies the fields of a record into a local message and serializes it. Decoding parses into a
 * local message first and assigns the record's fields only after the parse succeeds, so a refused
 * frame leaves the record as it was. Small templates carry the shared cases: messages without
 * fields, replies that hold just an error, and the optional error text inside larger replies.
 * Nothing is shared between calls except constant error definitions, and a record needs no
 * particular order of calls.
 */
#include "rpc/records.h"

#include "pkg/jsonio/writer.h"
#include "pkg/timeutil/local.h"
#include "pkg/protowire/message.h"
#include "rpc/internal/data.pb.h"

namespace korvand::rpc {
namespace {

using protowire::marshal;
using protowire::unmarshal;

// Reported by encoders before any message is built. Source and dest are shared by the copy and
// kill-copy requests; database and policy are checked for the copy request alone.
inline const ErrorDef ErrSourceRequired{"source is required"};
inline const ErrorDef ErrDestRequired{"dest is required"};
inline const ErrorDef ErrDatabaseRequired{"database is required"};
inline const ErrorDef ErrPolicyRequired{"policy is required"};

// Leaves the field absent when there is no error, because the reading side takes mere presence as
// failure: writing an empty text for success would turn every good reply into an error. Only the
// text travels, so whatever else identifies the error on this node does not reach the peer.
template <typename Message>
void putErr(Message& m, const Error& err) {
  if (err) m.set_err(std::string(err.text()));
}

// A present text is an error even when it is empty: the node did report one.
template <typename Message>
Error takeErr(const Message& m) {
  return m.has_err() ? Error::message(m.err()) : Error{};
}

// A signed 64-bit count of nanoseconds reaches about 292 years either side of 1970, so the wire
// form covers roughly the years 1677 to 2262.
int64_t toNanos(timeutil::Time t) { return t.unixNanos(); }
timeutil::Time fromNanos(int64_t ns) { return timeutil::Time::fromUnixNanos(ns); }

// The message has no fields to fill, so its type must be named explicitly by the caller.
template <typename Message>
Result<std::string> marshalEmpty() {
  return marshal(Message{});
}

// The parsed message is dropped, but parsing still matters: it is what lets a malformed value be
// refused instead of accepted as an empty record.
template <typename Message>
Error unmarshalEmpty(std::string_view data) {
  Message m;
  return unmarshal(data, m);
}

// Replies whose only field is `Err` at number 1.
template <typename Message>
Result<std::string> marshalErrOnly(const Error& err) {
  Message m;
  putErr(m, err);
  return marshal(m);
}

// Two errors with different meanings leave here. The return value says the bytes could not be
// decoded; `err` receives what the node reported. A caller has to check the return value first,
// since on a decode failure `err` still holds its earlier value.
template <typename Message>
Error unmarshalErrOnly(std::string_view data, Error& err) {
  Message m;
  if (Error e = unmarshal(data, m)) return e;
  // Assigned even when the reply carries no error, so a failure left in a reused record is
  // cleared.
  err = takeErr(m);
  return {};
}

}  // namespace

// --- Shard copies ------------------------------------------------------------

Result<std::string> CopyShardRequest::MarshalBinary() const {
  // The checks run in field order and the first failure wins: with Source set but Dest and
  // Database both empty, the result is "dest is required". ShardID is not checked, so 0 is encoded
  // like any other number.
  if (Source.empty()) return fail(ErrSourceRequired);
  if (Dest.empty()) return fail(ErrDestRequired);
  if (Database.empty()) return fail(ErrDatabaseRequired);
  if (Policy.empty()) return fail(ErrPolicyRequired);
  ::rpc::CopyShardRequest m;
  // The leading `::` on the message type matters: inside `korvand::rpc`, a plain
  // `rpc::CopyShardRequest` would name this record, not the generated message.
  m.set_source(Source);
  m.set_dest(Dest);
  m.set_database(Database);
  m.set_policy(Policy);
  m.set_shardid(ShardID);
  return marshal(m);
}

// Does not repeat the encoder's checks: a message lacking one of the four texts decodes without
// error and leaves that field empty.
Error CopyShardRequest::UnmarshalBinary(std::string_view data) {
  ::rpc::CopyShardRequest m;
  if (Error e = unmarshal(data, m)) return e;
  Source = m.source();
  Dest = m.dest();
  Database = m.database();
  Policy = m.policy();
  ShardID = m.shardid();
  return {};
}

Result<std::string> CopyShardResponse::MarshalBinary() const {
  return marshalErrOnly<::rpc::CopyShardResponse>(Err);
}
Error CopyShardResponse::UnmarshalBinary(std::string_view data) {
  return unmarshalErrOnly<::rpc::CopyShardResponse>(data, Err);
}

// Requires only the two node addresses; together with ShardID they are all this request carries
// about the copy.
Result<std::string> KillCopyShardRequest::MarshalBinary() const {
  if (Source.empty()) return fail(ErrSourceRequired);
  if (Dest.empty()) return fail(ErrDestRequired);
  ::rpc::KillCopyShardRequest m;
  m.set_source(Source);
  m.set_dest(Dest);
  m.set_shardid(ShardID);
  return marshal(m);
}

Error KillCopyShardRequest::UnmarshalBinary(std::string_view data) {
  ::rpc::KillCopyShardRequest m;
  if (Error e = unmarshal(data, m)) return e;
  Source = m.source();
  Dest = m.dest();
  ShardID = m.shardid();
  return {};
}

Result<std::string> KillCopyShardResponse::MarshalBinary() const {
  return marshalErrOnly<::rpc::KillCopyShardResponse>(Err);
}
Error KillCopyShardResponse::UnmarshalBinary(std::string_view data) {
  return unmarshalErrOnly<::rpc::KillCopyShardResponse>(data, Err);
}

// Unlike the copy requests, this one encodes empty names without complaint.
Result<std::string> RemoveShardRequest::MarshalBinary() const {
  ::rpc::RemoveShardRequest m;
  m.set_database(Database);
  m.set_policy(Policy);
  m.set_shardid(ShardID);
  return marshal(m);
}

Error RemoveShardRequest::UnmarshalBinary(std::string_view data) {
  ::rpc::RemoveShardRequest m;
  if (Error e = unmarshal(data, m)) return e;
  Database = m.database();
  Policy = m.policy();
  ShardID = m.shardid();
  return {};
}

Result<std::string> RemoveShardResponse::MarshalBinary() const {
  return marshalErrOnly<::rpc::RemoveShardResponse>(Err);
}
Error RemoveShardResponse::UnmarshalBinary(std::string_view data) {
  return unmarshalErrOnly<::rpc::RemoveShardResponse>(data, Err);
}

Result<std::string> CopyShardStatusRequest::MarshalBinary() const {
  return marshalEmpty<::rpc::CopyShardStatusRequest>();
}
Error CopyShardStatusRequest::UnmarshalBinary(std::string_view data) {
  return unmarshalEmpty<::rpc::CopyShardStatusRequest>(data);
}

Result<std::string> CopyShardStatusResponse::MarshalBinary() const {
  ::rpc::CopyShardStatusResponse m;
  putErr(m, Err);
  // Each entry is appended inside `m` and filled through the pointer, which `m` owns. The order of
  // Tasks is kept on the wire and on decoding.
  for (const CopyShardStatus& task : Tasks) {
    ::rpc::CopyShardStatus* t = m.add_tasks();
    t->set_source(task.Source);
    t->set_dest(task.Dest);
    t->set_database(task.Database);
    t->set_policy(task.Policy);
    t->set_shardid(task.ShardID);
    t->set_totalsize(task.TotalSize);
    t->set_currentsize(task.CurrentSize);
    t->set_startedat(toNanos(task.StartedAt));
  }
  return marshal(m);
}

Error CopyShardStatusResponse::UnmarshalBinary(std::string_view data) {
  ::rpc::CopyShardStatusResponse m;
  if (Error e = unmarshal(data, m)) return e;
  Err = takeErr(m);
  // Without this, decoding into a record that already holds tasks would append to the old list.
  Tasks.clear();
  Tasks.reserve(m.tasks_size());
  for (const ::rpc::CopyShardStatus& t : m.tasks()) {
    // Designated initializers must follow the declaration order of the struct's members, so
    // reordering `CopyShardStatus` means reordering these lines too.
    Tasks.push_back(CopyShardStatus{
        .Source = t.source(),
        .Dest = t.dest(),
        .Database = t.database(),
        .Policy = t.policy(),
        .ShardID = t.shardid(),
        .TotalSize = t.totalsize(),
        .CurrentSize = t.currentsize(),
        .StartedAt = fromNanos(t.startedat()),
    });
  }
  return {};
}

void CopyShardStatus::writeJSON(jsonio::Writer& w) const {
  w.beginObject();
  w.key("source").string(Source);
  w.key("dest").string(Dest);
  w.key("database").string(Database);
  w.key("policy").string(Policy);
  w.key("shardID").unsignedInteger(ShardID);
  w.key("totalSize").unsignedInteger(TotalSize);
  w.key("currentSize").unsignedInteger(CurrentSize);
  // The offset is looked up for StartedAt and not for the present moment, so a copy begun before a
  // daylight-saving change keeps the offset that applied when it started.
  w.key("startedAt").time(StartedAt, timeutil::localOffsetSeconds(StartedAt));
  w.endObject();
}

// --- Cluster membership ---------------------------------------------------------

Result<std::string> JoinClusterRequest::MarshalBinary() const {
  ::rpc::JoinClusterRequest m;
  m.set_nodeaddr(NodeAddr);
  for (const std::string& addr : MetaAddrs) m.add_metaaddrs(addr);
  m.set_importmetadata(ImportMetaData);
  m.set_isrejoining(IsRejoining);
  return marshal(m);
}

Error JoinClusterRequest::UnmarshalBinary(std::string_view data) {
  ::rpc::JoinClusterRequest m;
  if (Error e = unmarshal(data, m)) return e;
  NodeAddr = m.nodeaddr();
  // Replaces the whole list, so addresses from an earlier decode do not linger.
  MetaAddrs.assign(m.metaaddrs().begin(), m.metaaddrs().end());
  ImportMetaData = m.importmetadata();
  IsRejoining = m.isrejoining();
  return {};
}

// NodeID and TCPHost are written whether or not Err is set, so their presence does not signal a
// successful join; Err does.
Result<std::string> JoinClusterResponse::MarshalBinary() const {
  ::rpc::JoinClusterResponse m;
  m.set_nodeid(NodeID);
  m.set_tcphost(TCPHost);
  putErr(m, Err);
  return marshal(m);
}

Error JoinClusterResponse::UnmarshalBinary(std::string_view data) {
  ::rpc::JoinClusterResponse m;
  if (Error e = unmarshal(data, m)) return e;
  NodeID = m.nodeid();
  TCPHost = m.tcphost();
  Err = takeErr(m);
  return {};
}

Result<std::string> LeaveClusterRequest::MarshalBinary() const {
  ::rpc::LeaveClusterRequest m;
  m.set_nodeaddr(NodeAddr);
  return marshal(m);
}

Error LeaveClusterRequest::UnmarshalBinary(std::string_view data) {
  ::rpc::LeaveClusterRequest m;
  if (Error e = unmarshal(data, m)) return e;
  NodeAddr = m.nodeaddr();
  return {};
}

Result<std::string> LeaveClusterResponse::MarshalBinary() const {
  return marshalErrOnly<::rpc::LeaveClusterResponse>(Err);
}
Error LeaveClusterResponse::UnmarshalBinary(std::string_view data) {
  return unmarshalErrOnly<::rpc::LeaveClusterResponse>(data, Err);
}

// --- Shard listing ----------------------------------------------------------------

Result<std::string> ListShardsRequest::MarshalBinary() const {
  ::rpc::ListShardsRequest m;
  m.set_database(Database);
  m.set_policy(Policy);
  return marshal(m);
}

Error ListShardsRequest::UnmarshalBinary(std::string_view data) {
  ::rpc::ListShardsRequest m;
  if (Error e = unmarshal(data, m)) return e;
  Database = m.database();
  Policy = m.policy();
  return {};
}

Result<std::string> ListShardsResponse::MarshalBinary() const {
  ::rpc::ListShardsResponse m;
  putErr(m, Err);
  for (const Shard& shard : Shards) {
    ::rpc::Shard* s = m.add_shards();
    s->set_database(shard.Database);
    s->set_policy(shard.Policy);
    s->set_shardid(shard.ShardID);
    s->set_idle(shard.Idle);
    // Written unconditionally, unlike the time in `ShardStatusResponse`, which is left out when
    // unset.
    s->set_lastmodified(toNanos(shard.LastModified));
    s->set_size(shard.Size);
  }
  return marshal(m);
}

Error ListShardsResponse::UnmarshalBinary(std::string_view data) {
  ::rpc::ListShardsResponse m;
  if (Error e = unmarshal(data, m)) return e;
  Err = takeErr(m);
  // Emptied for the same reason as the task list: entries are pushed one by one below.
  Shards.clear();
  Shards.reserve(m.shards_size());
  for (const ::rpc::Shard& s : m.shards()) {
    Shards.push_back(Shard{
        .Database = s.database(),
        .Policy = s.policy(),
        .ShardID = s.shardid(),
        .Idle = s.idle(),
        .LastModified = fromNanos(s.lastmodified()),
        .Size = s.size(),
    });
  }
  return {};
}

// --- LDAP user cache ---------------------------------------------------------------

Result<std::string> LDAPCachePurgeRequest::MarshalBinary() const {
  return marshalEmpty<::rpc::LDAPCachePurgeRequest>();
}
Error LDAPCachePurgeRequest::UnmarshalBinary(std::string_view data) {
  return unmarshalEmpty<::rpc::LDAPCachePurgeRequest>(data);
}

// This reply has no error field, so a reply that decodes is all the answer it can give.
Result<std::string> LDAPCachePurgeResponse::MarshalBinary() const {
  return marshalEmpty<::rpc::LDAPCachePurgeResponse>();
}
Error LDAPCachePurgeResponse::UnmarshalBinary(std::string_view data) {
  return unmarshalEmpty<::rpc::LDAPCachePurgeResponse>(data);
}

Result<std::string> LDAPCacheAddUserRequest::MarshalBinary() const {
  ::rpc::LDAPCacheAddUserRequest m;
  m.set_dn(DN);
  // An absent text and an empty one both decode to an empty string, so leaving these two out does
  // not change what the receiver sees.
  if (!Username.empty()) m.set_username(Username);
  if (!BcryptedPassword.empty()) m.set_bcryptedpassword(BcryptedPassword);
  for (const std::string& role : Roles) m.add_roles(role);
  m.set_isadmin(IsAdmin);
  return marshal(m);
}

Error LDAPCacheAddUserRequest::UnmarshalBinary(std::string_view data) {
  ::rpc::LDAPCacheAddUserRequest m;
  if (Error e = unmarshal(data, m)) return e;
  DN = m.dn();
  Username = m.username();
  BcryptedPassword = m.bcryptedpassword();
  Roles.assign(m.roles().begin(), m.roles().end());
  IsAdmin = m.isadmin();
  return {};
}

Result<std::string> LDAPCacheWarmRequest::MarshalBinary() const {
  return marshalEmpty<::rpc::LDAPCacheWarmRequest>();
}
Error LDAPCacheWarmRequest::UnmarshalBinary(std::string_view data) {
  return unmarshalEmpty<::rpc::LDAPCacheWarmRequest>(data);
}

Result<std::string> LDAPCacheWarmResponse::MarshalBinary() const {
  return marshalErrOnly<::rpc::LDAPCacheWarmResponse>(Err);
}
Error LDAPCacheWarmResponse::UnmarshalBinary(std::string_view data) {
  return unmarshalErrOnly<::rpc::LDAPCacheWarmResponse>(data, Err);
}

// --- Shard status, snapshots and restore -------------------------------------------

Result<std::string> ShardStatusRequest::MarshalBinary() const {
  ::rpc::ShardStatusRequest m;
  m.set_shardid(ShardID);
  return marshal(m);
}

Error ShardStatusRequest::UnmarshalBinary(std::string_view data) {
  ::rpc::ShardStatusRequest m;
  if (Error e = unmarshal(data, m)) return e;
  ShardID = m.shardid();
  return {};
}

Result<std::string> ShardStatusResponse::MarshalBinary() const {
  ::rpc::ShardStatusResponse m;
  putErr(m, Err);
  m.set_size(Size);
  // The zero time is kept off the wire so that the reader sees an absent field and restores it as
  // unset.
  if (!LastModified.isZero()) m.set_lastmodified(toNanos(LastModified));
  return marshal(m);
}

Error ShardStatusResponse::UnmarshalBinary(std::string_view data) {
  ::rpc::ShardStatusResponse m;
  if (Error e = unmarshal(data, m)) return e;
  Err = takeErr(m);
  Size = m.size();
  // An absent field reads as 0, which `fromNanos` would turn into the start of 1970; the test maps
  // it to the zero time instead. A value of 1500000000 passes and becomes one and a half seconds
  // after the epoch.
  LastModified = m.lastmodified() > 0 ? fromNanos(m.lastmodified()) : timeutil::Time{};
  return {};
}

Result<std::string> CreateShardSnapshotRequest::MarshalBinary() const {
  ::rpc::CreateShardSnapshotRequest m;
  m.set_shardid(ShardID);
  m.set_skipcacheok(SkipCacheOk);
  return marshal(m);
}

Error CreateShardSnapshotRequest::UnmarshalBinary(std::string_view data) {
  ::rpc::CreateShardSnapshotRequest m;
  if (Error e = unmarshal(data, m)) return e;
  ShardID = m.shardid();
  SkipCacheOk = m.skipcacheok();
  return {};
}

// Path and Size are encoded next to Err even on failure, so a reader should consult Err before
// using them.
Result<std::string> CreateShardSnapshotResponse::MarshalBinary() const {
  ::rpc::CreateShardSnapshotResponse m;
  putErr(m, Err);
  m.set_path(Path);
  m.set_size(Size);
  return marshal(m);
}

Error CreateShardSnapshotResponse::UnmarshalBinary(std::string_view data) {
  ::rpc::CreateShardSnapshotResponse m;
  if (Error e = unmarshal(data, m)) return e;
  Err = takeErr(m);
  Path = m.path();
  Size = m.size();
  return {};
}

Result<std::string> DownloadShardSnapshotRequest::MarshalBinary() const {
  ::rpc::DownloadShardSnapshotRequest m;
  m.set_shardid(ShardID);
  m.set_path(Path);
  return marshal(m);
}

Error DownloadShardSnapshotRequest::UnmarshalBinary(std::string_view data) {
  ::rpc::DownloadShardSnapshotRequest m;
  if (Error e = unmarshal(data, m)) return e;
  ShardID = m.shardid();
  Path = m.path();
  return {};
}

Result<std::string> RestoreShardRequest::MarshalBinary() const {
  ::rpc::RestoreShardRequest m;
  m.set_database(Database);
  m.set_policy(Policy);
  m.set_shardid(ShardID);
  // The shard data itself is not part of this message; Size announces how many raw bytes come
  // after it and so has to match what the sender then writes.
  m.set_size(Size);
  return marshal(m);
}

Error RestoreShardRequest::UnmarshalBinary(std::string_view data) {
  ::rpc::RestoreShardRequest m;
  if (Error e = unmarshal(data, m)) return e;
  Database = m.database();
  Policy = m.policy();
  ShardID = m.shardid();
  Size = m.size();
  return {};
}

Result<std::string> RestoreShardResponse::MarshalBinary() const {
  return marshalErrOnly<::rpc::RestoreShardResponse>(Err);
}
Error RestoreShardResponse::UnmarshalBinary(std::string_view data) {
  return unmarshalErrOnly<::rpc::RestoreShardResponse>(data, Err);
}

}  // namespace korvand::rpc
