// Request and reply records of the data-node RPC protocol. Each converts
// itself to and from its protocol-buffer message: `MarshalBinary` gives the
// value of one frame, `UnmarshalBinary` fills the record from one. Errors
// reported by a data node travel as optional text and come back in `Err`;
// times travel as signed Unix nanoseconds, and an absent time reads as the
// Unix epoch itself, not as the unset zero time.
//
// Encoding writes every text, number and flag, also when empty or zero; an
// `Err` is written only when set. Decoding fills every field (absent ones read
// as zero) and leaves the record untouched when the bytes are refused.
// Records are plain aggregates: use one per call, from one thread at a time.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/time.h"

namespace korvand::jsonio {
class Writer;
}

namespace korvand::rpc {

// A record that travels as the value of a frame: every record below.
template <typename R>
concept Record = requires(const R& out, R& in, std::string_view data) {
  { out.MarshalBinary() } -> std::same_as<Result<std::string>>;
  { in.UnmarshalBinary(data) } -> std::same_as<Error>;
};

// A reply record declares `MaxEncodedSize`, the longest value it can carry;
// a pooled call refuses a longer reply before reading it.
template <typename R>
concept Reply = Record<R> && requires {
  { R::MaxEncodedSize } -> std::convertible_to<int64_t>;
};

// Replies of an error text and a few fixed fields: room for any error a node words.
inline constexpr int64_t SmallReplySize = int64_t{1} << 20;
// Listings of what a node holds or runs (its shards, its copies in progress):
// about half a million entries of common names.
inline constexpr int64_t ListingReplySize = int64_t{64} << 20;

// --- Shard copies ------------------------------------------------------------

// Asks the node at `Dest` to copy a shard from the node at `Source`.
struct CopyShardRequest {
  std::string Source{}, Dest{}, Database{}, Policy{};
  uint64_t ShardID = 0;
  // Fails on the first empty one of Source, Dest, Database, Policy.
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

struct CopyShardResponse {
  static constexpr int64_t MaxEncodedSize = SmallReplySize;
  Error Err{};
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

// Cancels a copy in progress on the destination node.
struct KillCopyShardRequest {
  std::string Source{}, Dest{};
  uint64_t ShardID = 0;
  // Fails on the first empty one of Source, Dest.
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

struct KillCopyShardResponse {
  static constexpr int64_t MaxEncodedSize = SmallReplySize;
  Error Err{};
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

// Removes the receiving node's copy of a shard.
struct RemoveShardRequest {
  std::string Database{}, Policy{};
  uint64_t ShardID = 0;
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

struct RemoveShardResponse {
  static constexpr int64_t MaxEncodedSize = SmallReplySize;
  Error Err{};
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

struct CopyShardStatusRequest {
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

// One copy in progress on the answering node.
struct CopyShardStatus {
  std::string Source{}, Dest{}, Database{}, Policy{};
  uint64_t ShardID = 0;
  uint64_t TotalSize = 0;
  uint64_t CurrentSize = 0;
  timeutil::Time StartedAt{};

  // The JSON object the meta HTTP API lists: keys "source", "dest",
  // "database", "policy", "shardID", "totalSize", "currentSize", "startedAt"
  // (RFC 3339 with up to nine fraction digits, in the local zone).
  void writeJSON(jsonio::Writer& w) const;
  bool operator==(const CopyShardStatus&) const = default;
};

struct CopyShardStatusResponse {
  static constexpr int64_t MaxEncodedSize = ListingReplySize;
  Error Err{};
  std::vector<CopyShardStatus> Tasks{};
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

// --- Cluster membership ---------------------------------------------------------

struct JoinClusterRequest {
  std::string NodeAddr{};                // the data node's TCP address, as the operator gave it
  std::vector<std::string> MetaAddrs{};  // HTTP addresses of all meta nodes
  bool ImportMetaData = false;           // the cluster has no data node yet
  bool IsRejoining = false;              // the node's address is being updated
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

struct JoinClusterResponse {
  static constexpr int64_t MaxEncodedSize = SmallReplySize;
  uint64_t NodeID = 0;
  std::string TCPHost{};
  Error Err{};
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

struct LeaveClusterRequest {
  std::string NodeAddr{};
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

struct LeaveClusterResponse {
  static constexpr int64_t MaxEncodedSize = SmallReplySize;
  Error Err{};
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

// --- Shard listing ----------------------------------------------------------------

struct ListShardsRequest {
  std::string Database{}, Policy{};
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

// One shard held by the answering node.
struct Shard {
  std::string Database{}, Policy{};
  uint64_t ShardID = 0;
  bool Idle = false;
  timeutil::Time LastModified{};
  int64_t Size = 0;

  bool operator==(const Shard&) const = default;
};

struct ListShardsResponse {
  static constexpr int64_t MaxEncodedSize = ListingReplySize;
  Error Err{};
  std::vector<Shard> Shards{};
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

// --- LDAP user cache ---------------------------------------------------------------

struct LDAPCachePurgeRequest {
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

struct LDAPCachePurgeResponse {
  static constexpr int64_t MaxEncodedSize = SmallReplySize;
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

// One addition to a node's LDAP user cache. `Username` and
// `BcryptedPassword` are written only when not empty.
struct LDAPCacheAddUserRequest {
  std::string DN{}, Username{}, BcryptedPassword{};
  std::vector<std::string> Roles{};
  bool IsAdmin = false;
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

// The encoded cache follows this frame, unframed, on the same connection.
struct LDAPCacheWarmRequest {
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

struct LDAPCacheWarmResponse {
  static constexpr int64_t MaxEncodedSize = SmallReplySize;
  Error Err{};
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

// --- Shard status, snapshots and restore (the control tool's exchanges) ------------
// Here the zero time means unset: `LastModified` is written only when set and
// read only when above 0.

struct ShardStatusRequest {
  uint64_t ShardID = 0;
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

struct ShardStatusResponse {
  static constexpr int64_t MaxEncodedSize = SmallReplySize;
  Error Err{};
  uint64_t Size = 0;
  timeutil::Time LastModified{};
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

struct CreateShardSnapshotRequest {
  uint64_t ShardID = 0;
  bool SkipCacheOk = false;
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

struct CreateShardSnapshotResponse {
  static constexpr int64_t MaxEncodedSize = SmallReplySize;
  Error Err{};
  std::string Path{};  // where the data node keeps the snapshot
  uint64_t Size = 0;
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

// Answered with the snapshot's raw bytes until the node closes the connection.
struct DownloadShardSnapshotRequest {
  uint64_t ShardID = 0;
  std::string Path{};
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

// `Size` raw bytes of shard data follow this frame on the same connection.
struct RestoreShardRequest {
  std::string Database{}, Policy{};
  uint64_t ShardID = 0;
  uint64_t Size = 0;
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

struct RestoreShardResponse {
  static constexpr int64_t MaxEncodedSize = SmallReplySize;
  Error Err{};
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
};

}  // namespace korvand::rpc
