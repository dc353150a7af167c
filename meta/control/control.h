// JSON records of the meta node's control API, shared by the meta node (which
// writes the views and reads restore options) and the control client (which
// does the opposite). Every record has `MarshalJSON` and `UnmarshalJSON`;
// keys are written in field order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/offset_time.h"
#include "pkg/timeutil/time.h"

namespace korvand::meta::control {

using timeutil::OffsetTime;
using timeutil::Time;

inline const ErrorDef ErrAddressMissing{"addr value is empty"};
inline const ErrorDef ErrHTTPAddressMissing{"httpAddr value is empty"};
inline const ErrorDef ErrTCPAddressMissing{"tcpAddr value is empty"};
inline const ErrorDef ErrLeaseNameMissing{"lease name is empty"};
inline const ErrorDef ErrLeaseConflict{"another node owns the lease"};
inline const ErrorDef ErrMaximumRedirectsReached{"too many redirects"};
inline const ErrorDef ErrEmptyCluster{"cluster is empty"};
inline const ErrorDef ErrEmptyStatus{"status is empty"};
inline const ErrorDef ErrAntiEntropyDisabled{"anti-entropy service is not enabled"};
// A data node has no such shard.
inline const ErrorDef ErrShardNotFound{"shard not found"};

// One meta node of the cluster view.
struct Node {
  uint64_t ID = 0;
  std::string Addr;  // HTTP address
  std::string HTTPScheme;
  std::string TCPAddr;
  std::string Version;
  bool operator==(const Node&) const = default;
};

struct DataNode {
  uint64_t ID = 0;
  std::string Version;
  std::string TCPAddr;
  std::string HTTPAddr;
  std::string HTTPScheme;
  std::string Status;  // left out when empty
  bool operator==(const DataNode&) const = default;
};

struct Cluster {
  std::vector<DataNode> DataNodes;  // DataNodeByAddr order
  std::vector<Node> MetaNodes;      // NodeByAddr order
  bool operator==(const Cluster&) const = default;
};

// The answer of joining a meta node.
struct MetaNode {
  uint64_t ID = 0;
  std::string Version;
  std::string HTTPAddr;
  std::string HTTPScheme;
  std::string RaftAddr;
  bool operator==(const MetaNode&) const = default;
};

struct MetaNodeStatus {
  std::string NodeType;
  std::string Leader;  // Raft address; empty without a leader
  std::string HTTPAddr;
  std::string RaftAddr;
  std::vector<std::string> Peers;
  bool operator==(const MetaNodeStatus&) const = default;
};

// One owner of a shard with what its data node reported about it.
struct ShardOwner {
  uint64_t ID = 0;
  std::string TCPAddr;  // empty when the metadata has no such node
  std::string State;    // "hot", "cold" or empty
  OffsetTime LastModified;  // times keep the offset they were read with
  int64_t Size = 0;
  Error Err;  // why the node's report is missing
  bool operator==(const ShardOwner& o) const {
    return ID == o.ID && TCPAddr == o.TCPAddr && State == o.State && LastModified == o.LastModified &&
           Size == o.Size && Err.text() == o.Err.text();
  }
};

struct Shard {
  uint64_t ID = 0;
  std::string Database;
  std::string RetentionPolicy;
  int64_t ReplicaN = 0;
  uint64_t ShardGroupID = 0;
  // Read with the offsets they were written with, for the views.
  OffsetTime StartTime;
  OffsetTime EndTime;
  OffsetTime ExpireTime;   // zero when the policy keeps data forever
  OffsetTime TruncatedAt;  // zero when not truncated
  std::vector<ShardOwner> Owners;
  bool operator==(const Shard&) const = default;
};

// A lease as the meta node grants it.
struct Lease {
  std::string Name;
  Time Expiration;
  uint64_t Owner = 0;  // node ID
  bool operator==(const Lease&) const = default;
};

// One shard copy under way on a data node, as the control client reads it.
// Its keys are its field names ("Source", ...); the reader matches keys
// without regard to case, so the meta node's "source", "shardID" and so on
// fill it too.
struct CopyShardStatus {
  std::string Source;  // data node TCP addresses
  std::string Dest;
  std::string Database;
  std::string Policy;
  uint64_t ShardID = 0;
  uint64_t TotalSize = 0;
  uint64_t CurrentSize = 0;
  OffsetTime StartedAt;
  bool operator==(const CopyShardStatus&) const = default;
};

struct RestoreMetaOptions {
  std::string Data;  // encoded cluster snapshot
  bool Force = false;
  std::string Database;
  std::string RetentionPolicy;
  uint64_t ShardID = 0;
  std::string NewDatabase;
  std::string NewRetentionPolicy;
  int64_t NewReplicationFactor = 0;
  bool operator==(const RestoreMetaOptions&) const = default;
};

// Empty lists are written as null; readers take null and [] alike.
std::string MarshalJSON(const Node& v);
std::string MarshalJSON(const DataNode& v);
std::string MarshalJSON(const Cluster& v);
std::string MarshalJSON(const MetaNode& v);
std::string MarshalJSON(const MetaNodeStatus& v);
std::string MarshalJSON(const ShardOwner& v);
std::string MarshalJSON(const Shard& v);
std::string MarshalJSON(const std::vector<Shard>& v);
std::string MarshalJSON(const RestoreMetaOptions& v);
std::string MarshalJSON(const Lease& v);
std::string MarshalJSON(const CopyShardStatus& v);
std::string MarshalJSON(const std::vector<CopyShardStatus>& v);

// Keys match regardless of letter case; unknown keys are ignored. On failure
// the record may be partly filled.
Error UnmarshalJSON(std::string_view json, Node& v);
Error UnmarshalJSON(std::string_view json, DataNode& v);
Error UnmarshalJSON(std::string_view json, Cluster& v);
Error UnmarshalJSON(std::string_view json, MetaNode& v);
Error UnmarshalJSON(std::string_view json, MetaNodeStatus& v);
Error UnmarshalJSON(std::string_view json, ShardOwner& v);
Error UnmarshalJSON(std::string_view json, Shard& v);
Error UnmarshalJSON(std::string_view json, std::vector<Shard>& v);
Error UnmarshalJSON(std::string_view json, RestoreMetaOptions& v);
Error UnmarshalJSON(std::string_view json, Lease& v);
Error UnmarshalJSON(std::string_view json, CopyShardStatus& v);
Error UnmarshalJSON(std::string_view json, std::vector<CopyShardStatus>& v);

// Ascending byte-wise address order: `Addr` for meta nodes, `TCPAddr` for
// data nodes.
void SortNodeByAddr(std::vector<Node>& nodes);
void SortDataNodeByAddr(std::vector<DataNode>& nodes);

}  // namespace korvand::meta::control
