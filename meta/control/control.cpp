/*
 * Turns the control client's records into JSON text and back, and sorts node lists by address.
 * Writing goes from MarshalJSON through marshal to the write overload for the type, which fills a
 * Writer; reading goes from UnmarshalJSON through unmarshal to a read overload, which binds keys
 * to members. Lists take their own path through writeList and list, which call the same overloads
 * for the elements. Each record spells its keys once for writing and once for reading, so the two
 * must be changed together. No state is kept between calls.
 */
#include "meta/control/control.h"

#include <algorithm>

#include "meta/control/json_fields.h"
#include "pkg/jsonio/writer.h"

namespace korvand::meta::control {

namespace {

using jsonio::Decoder;
using jsonio::Kind;
using jsonio::Writer;
using json_fields::field;
using json_fields::notAnObject;
using json_fields::readRecordOf;

// Every record's writer and reader, declared first so that the list
// helpers below find them all.
void write(Writer& w, const Node& v);
// Lookup by argument type doesn't search an unnamed namespace, so a template finds only the
// overloads declared before it. A new type of list element needs its declaration here.
void write(Writer& w, const DataNode& v);
void write(Writer& w, const ShardOwner& v);
void write(Writer& w, const Shard& v);
void write(Writer& w, const CopyShardStatus& v);
// Needed for the peers of MetaNodeStatus, whose list elements are plain strings.
void write(Writer& w, const std::string& text);
// The same holds for reading: the generic lambda that reads list elements sees only the overloads
// declared before it.
Error read(Decoder& d, Node& v);
Error read(Decoder& d, DataNode& v);
Error read(Decoder& d, ShardOwner& v);
Error read(Decoder& d, Shard& v);
Error read(Decoder& d, CopyShardStatus& v);

// ---- Writing ----

void write(Writer& w, const Node& v) {
  // All keys are written, even for empty values: a node with just an id and an addr still gets
  // "httpScheme":"", "tcpAddr":"" and "version":"".
  w.beginObject();
  w.key("id").unsignedInteger(v.ID);
  w.key("addr").string(v.Addr);
  w.key("httpScheme").string(v.HTTPScheme);
  w.key("tcpAddr").string(v.TCPAddr);
  w.key("version").string(v.Version);
  w.endObject();
}

void write(Writer& w, const DataNode& v) {
  w.beginObject();
  w.key("id").unsignedInteger(v.ID);
  w.key("version").string(v.Version);
  w.key("tcpAddr").string(v.TCPAddr);
  w.key("httpAddr").string(v.HTTPAddr);
  w.key("httpScheme").string(v.HTTPScheme);
  // Left out when empty, unlike the other strings here, so a reader has to accept a data node
  // without this key.
  if (!v.Status.empty()) w.key("status").string(v.Status);
  w.endObject();
}

// Writes an empty list as null, not as []. The elements go through the write overload for their
// type.
template <typename T>
void writeList(Writer& w, const std::vector<T>& list) {
  // For an empty list this call has already written the null, so the function must return without
  // closing an array that was never opened.
  if (!w.beginArrayOrNull(list.empty())) return;
  for (const T& item : list) write(w, item);
  w.endArray();
}

void write(Writer& w, const std::string& text) { w.string(text); }

void write(Writer& w, const Cluster& v) {
  w.beginObject();
  // A key has to be followed at once by its value; here writeList supplies it, as an array or as
  // null.
  w.key("data");
  writeList(w, v.DataNodes);
  w.key("meta");
  writeList(w, v.MetaNodes);
  w.endObject();
}

void write(Writer& w, const MetaNode& v) {
  w.beginObject();
  w.key("id").unsignedInteger(v.ID);
  w.key("version").string(v.Version);
  w.key("httpAddr").string(v.HTTPAddr);
  w.key("httpScheme").string(v.HTTPScheme);
  w.key("raftAddr").string(v.RaftAddr);
  w.endObject();
}

void write(Writer& w, const MetaNodeStatus& v) {
  w.beginObject();
  w.key("nodeType").string(v.NodeType);
  w.key("leader").string(v.Leader);
  w.key("httpAddr").string(v.HTTPAddr);
  w.key("raftAddr").string(v.RaftAddr);
  w.key("peers");
  writeList(w, v.Peers);
  w.endObject();
}

// Writes the number as a JSON string, so 7 becomes "7". That keeps all 64 bits in readers that
// hold numbers as doubles, which are exact only up to 2^53.
void writeQuoted(Writer& w, uint64_t v) { w.string(std::to_string(v)); }

void write(Writer& w, const ShardOwner& v) {
  w.beginObject();
  // Only the error's text is written, and no error becomes an empty string.
  w.key("err").string(v.Err ? v.Err.text() : std::string_view());
  w.key("id");
  writeQuoted(w, v.ID);
  w.key("tcpAddr").string(v.TCPAddr);
  w.key("state").string(v.State);
  // The offset goes along with the time, so the text keeps the zone the value carries.
  w.key("last-modified").time(v.LastModified.time(), v.LastModified.offsetSeconds());
  w.key("size").integer(v.Size);
  w.endObject();
}

void write(Writer& w, const Shard& v) {
  w.beginObject();
  w.key("id");
  // The shard's own id and its group's id are quoted, while replica-n is a plain number. The
  // reader makes the same distinction.
  writeQuoted(w, v.ID);
  w.key("database").string(v.Database);
  w.key("retention-policy").string(v.RetentionPolicy);
  w.key("replica-n").integer(v.ReplicaN);
  w.key("shard-group-id");
  writeQuoted(w, v.ShardGroupID);
  w.key("start-time").time(v.StartTime.time(), v.StartTime.offsetSeconds());
  w.key("end-time").time(v.EndTime.time(), v.EndTime.offsetSeconds());
  w.key("expire-time").time(v.ExpireTime.time(), v.ExpireTime.offsetSeconds());
  w.key("truncated-at").time(v.TruncatedAt.time(), v.TruncatedAt.offsetSeconds());
  w.key("owners");
  writeList(w, v.Owners);
  w.endObject();
}

void write(Writer& w, const RestoreMetaOptions& v) {
  w.beginObject();
  // A byte string that holds nothing is written as null.
  w.key("data");
  // Unlike the options below, this key is present even when there is nothing to send.
  if (v.Data.empty()) {
    w.null();
  } else {
    w.bytes(v.Data);
  }
  // From here on an option is written only if it is set. With just Data and NewDatabase filled in,
  // the object holds "data" and "new-database" and nothing else. A ShardID of 0 can't be told from
  // one that was not given.
  if (v.Force) w.key("force").boolean(true);
  if (!v.Database.empty()) w.key("database").string(v.Database);
  if (!v.RetentionPolicy.empty()) w.key("retention-policy").string(v.RetentionPolicy);
  // A plain number here, although the Shard record quotes its id.
  if (v.ShardID != 0) w.key("shard-id").unsignedInteger(v.ShardID);
  if (!v.NewDatabase.empty()) w.key("new-database").string(v.NewDatabase);
  if (!v.NewRetentionPolicy.empty()) w.key("new-retention-policy").string(v.NewRetentionPolicy);
  if (v.NewReplicationFactor != 0) w.key("new-replication-factor").integer(v.NewReplicationFactor);
  w.endObject();
}

void write(Writer& w, const Lease& v) {
  w.beginObject();
  w.key("name").string(v.Name);
  // Written without an offset, unlike the times of shards and their owners.
  w.key("expiration").time(v.Expiration);
  w.key("owner").unsignedInteger(v.Owner);
  w.endObject();
}

void write(Writer& w, const CopyShardStatus& v) {
  w.beginObject();
  // This record's keys start with capitals, unlike those of the other records, and its shard id is
  // a plain number.
  w.key("Source").string(v.Source);
  w.key("Dest").string(v.Dest);
  w.key("Database").string(v.Database);
  w.key("Policy").string(v.Policy);
  w.key("ShardID").unsignedInteger(v.ShardID);
  w.key("TotalSize").unsignedInteger(v.TotalSize);
  w.key("CurrentSize").unsignedInteger(v.CurrentSize);
  w.key("StartedAt").time(v.StartedAt.time(), v.StartedAt.offsetSeconds());
  w.endObject();
}

// Placed after all write overloads, because types such as Cluster and Lease have no earlier
// declaration that a template could find.
template <typename T>
std::string marshal(const T& v) {
  Writer w;
  write(w, v);
  return w.take();
}

// ---- Reading ----

auto quoted(std::string_view key, uint64_t& out) {
  // The field keeps a reference to the member and a view of the key, so both must live until the
  // record has been read. The callers pass literals and members of the record being filled.
  return jsonio::Field{key, [key, &out](Decoder& d) { return jsonio::readQuotedUint64(d, key, out); }};
}

// Keys may be missing, as in an answer with only an id and an address. The names repeat those of
// the write overload; changing one side alone would keep a written record from reading back.
Error read(Decoder& d, Node& v) {
  return readRecordOf(d, "Node", field("id", v.ID), field("addr", v.Addr), field("httpScheme", v.HTTPScheme),
                      field("tcpAddr", v.TCPAddr), field("version", v.Version));
}

// The status is listed like the other fields even though the writer drops an empty one.
Error read(Decoder& d, DataNode& v) {
  return readRecordOf(d, "DataNode", field("id", v.ID), field("version", v.Version), field("tcpAddr", v.TCPAddr),
                      field("httpAddr", v.HTTPAddr), field("httpScheme", v.HTTPScheme), field("status", v.Status));
}

// The error travels as text, so it is read into a local string and turned into an Error once the
// whole record has been decoded.
Error read(Decoder& d, ShardOwner& v) {
  std::string err;
  if (Error e = readRecordOf(d, "ShardOwner", field("err", err), quoted("id", v.ID), field("tcpAddr", v.TCPAddr),
                             field("state", v.State), field("last-modified", v.LastModified),
                             field("size", v.Size))) {
    return e;
  }
  // Assigned in both cases, so a record that is reused doesn't keep an old error. What comes back
  // is a plain message: the text survives the round trip, the original kind of error does not.
  v.Err = err.empty() ? Error() : Error::message(std::move(err));
  return {};
}

// Any record of this file, by the overloads declared above.
constexpr auto readRecord = [](Decoder& d, auto& v) { return read(d, v); };

// Supplies the element reader for lists of records. A set of overloads can't be passed as one
// argument, so the generic lambda stands in and picks the right read for T.
template <typename T>
auto list(std::string_view key, std::vector<T>& out) {
  return json_fields::list(key, out, readRecord);
}

// A null list is accepted and leaves no nodes, which matches how an empty one is written.
Error read(Decoder& d, Cluster& v) {
  return readRecordOf(d, "Cluster", list("data", v.DataNodes), list("meta", v.MetaNodes));
}

Error read(Decoder& d, MetaNode& v) {
  return readRecordOf(d, "MetaNode", field("id", v.ID), field("version", v.Version), field("httpAddr", v.HTTPAddr),
                      field("httpScheme", v.HTTPScheme), field("raftAddr", v.RaftAddr));
}

// The peers are strings, not records, so they go through field and need no element reader.
Error read(Decoder& d, MetaNodeStatus& v) {
  return readRecordOf(d, "MetaNodeStatus", field("nodeType", v.NodeType), field("leader", v.Leader),
                      field("httpAddr", v.HTTPAddr), field("raftAddr", v.RaftAddr), field("peers", v.Peers));
}

// Both ids must use quoted here because writeQuoted puts them in strings.
Error read(Decoder& d, Shard& v) {
  return readRecordOf(d, "Shard", quoted("id", v.ID), field("database", v.Database),
                      field("retention-policy", v.RetentionPolicy), field("replica-n", v.ReplicaN),
                      quoted("shard-group-id", v.ShardGroupID), field("start-time", v.StartTime),
                      field("end-time", v.EndTime), field("expire-time", v.ExpireTime),
                      field("truncated-at", v.TruncatedAt), list("owners", v.Owners));
}

Error read(Decoder& d, RestoreMetaOptions& v) {
  // Built by hand because the snapshot is read as bytes and not as an ordinary string. The inner d
  // is the decoder handed to the lambda when the key is met, and it hides the outer one.
  const jsonio::Field data{"data", [&v](Decoder& d) { return jsonio::readBytes(d, "data", v.Data); }};
  return readRecordOf(d, "RestoreMetaOptions", data, field("force", v.Force), field("database", v.Database),
                      field("retention-policy", v.RetentionPolicy), field("shard-id", v.ShardID),
                      field("new-database", v.NewDatabase), field("new-retention-policy", v.NewRetentionPolicy),
                      field("new-replication-factor", v.NewReplicationFactor));
}

Error read(Decoder& d, Lease& v) {
  return readRecordOf(d, "Lease", field("name", v.Name), field("expiration", v.Expiration), field("owner", v.Owner));
}

// Keys are matched without regard to case, so "source" fills Source just as "Source" does.
Error read(Decoder& d, CopyShardStatus& v) {
  return readRecordOf(d, "CopyShardStatus", field("Source", v.Source), field("Dest", v.Dest),
                      field("Database", v.Database), field("Policy", v.Policy), field("ShardID", v.ShardID),
                      field("TotalSize", v.TotalSize), field("CurrentSize", v.CurrentSize),
                      field("StartedAt", v.StartedAt));
}

// Placed after all read overloads for the same reason as marshal; the lambda passes v by
// reference, so the caller's record is what gets filled.
template <typename T>
Error unmarshal(std::string_view text, T& v) {
  return jsonio::decode(text, [&v](Decoder& d) { return read(d, v); });
}

}  // namespace

std::string MarshalJSON(const Node& v) { return marshal(v); }
std::string MarshalJSON(const DataNode& v) { return marshal(v); }
std::string MarshalJSON(const Cluster& v) { return marshal(v); }
std::string MarshalJSON(const MetaNode& v) { return marshal(v); }
std::string MarshalJSON(const MetaNodeStatus& v) { return marshal(v); }
std::string MarshalJSON(const ShardOwner& v) { return marshal(v); }
std::string MarshalJSON(const Shard& v) { return marshal(v); }
std::string MarshalJSON(const RestoreMetaOptions& v) { return marshal(v); }
// There is no write overload for vectors, so the list is written directly instead of through
// marshal. An empty list gives the bare text null.
std::string MarshalJSON(const std::vector<Shard>& v) {
  Writer w;
  writeList(w, v);
  return w.take();
}

Error UnmarshalJSON(std::string_view json, Node& v) { return unmarshal(json, v); }
Error UnmarshalJSON(std::string_view json, DataNode& v) { return unmarshal(json, v); }
Error UnmarshalJSON(std::string_view json, Cluster& v) { return unmarshal(json, v); }
Error UnmarshalJSON(std::string_view json, MetaNode& v) { return unmarshal(json, v); }
Error UnmarshalJSON(std::string_view json, MetaNodeStatus& v) { return unmarshal(json, v); }
Error UnmarshalJSON(std::string_view json, ShardOwner& v) { return unmarshal(json, v); }
Error UnmarshalJSON(std::string_view json, Shard& v) { return unmarshal(json, v); }
Error UnmarshalJSON(std::string_view json, RestoreMetaOptions& v) { return unmarshal(json, v); }
std::string MarshalJSON(const Lease& v) { return marshal(v); }
std::string MarshalJSON(const CopyShardStatus& v) { return marshal(v); }
// An empty list gives null here too, which is the text expected after a 204 answer to
// CopyShardStatus.
std::string MarshalJSON(const std::vector<CopyShardStatus>& v) {
  Writer w;
  writeList(w, v);
  return w.take();
}
Error UnmarshalJSON(std::string_view json, Lease& v) { return unmarshal(json, v); }
Error UnmarshalJSON(std::string_view json, CopyShardStatus& v) { return unmarshal(json, v); }
// Lists bypass unmarshal because read has overloads for records but not for vectors; the elements
// still end up in the read overload for their type.
Error UnmarshalJSON(std::string_view json, std::vector<CopyShardStatus>& v) {
  return json_fields::readListAnswer(json, "", v, readRecord);
}
Error UnmarshalJSON(std::string_view json, std::vector<Shard>& v) {
  return json_fields::readListAnswer(json, "", v, readRecord);
}

// Compares addresses as text, byte by byte, so "a:10" comes before "a:9". Nodes with equal
// addresses may end up in either order, since std::sort isn't stable.
void SortNodeByAddr(std::vector<Node>& nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.Addr < b.Addr; });
}

// Data nodes are ordered by TCP address alone; the HTTP address doesn't break ties.
void SortDataNodeByAddr(std::vector<DataNode>& nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const DataNode& a, const DataNode& b) { return a.TCPAddr < b.TCPAddr; });
}

}  // namespace korvand::meta::control
