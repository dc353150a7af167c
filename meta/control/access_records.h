// JSON records of the control API's users and access rules, the status
// record of a data node and the rows of its anti-entropy status, as the
// control client sends and reads them. Keys are written in field order;
// readers match keys regardless of letter case and ignore unknown ones.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "meta/control/permission.h"
#include "pkg/errors/errors.h"

namespace korvand::meta::control {

struct User {
  std::string Name;
  std::string Hash;
  // Resource (a database; empty for the whole cluster) to its rights.
  std::map<std::string, std::vector<Permission>> Permissions;  // left out when empty
  bool operator==(const User&) const = default;
};

// One matcher of a rule: its kind ("exact", "prefix", ...) and value, each
// left out when empty.
struct Match {
  std::string Match;
  std::string Value;
  bool operator==(const control::Match&) const = default;
};

struct Tag {
  std::string Key;
  std::string Match;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

// What a rule applies to; its keys sit at the level of the rule's own.
struct Selector {
  control::Match Database;
  control::Match Measurement;
  std::vector<Tag> Tags;  // left out when empty
  bool operator==(const Selector&) const = default;
};

struct Restriction {
  int64_t ID = 0;
  std::vector<std::string> Permissions;
  control::Selector Selector;
  bool operator==(const Restriction&) const = default;
};

struct Grant {
  int64_t ID = 0;
  std::vector<std::string> Permissions;
  control::Selector Selector;
  std::vector<User> Users;
  std::vector<std::string> Roles;  // role names, each written {"name": ...}
  bool operator==(const Grant&) const = default;
};

struct ACL {
  std::vector<Restriction> Restrictions;
  std::vector<Grant> Grants;
  bool operator==(const ACL&) const = default;
};

// The status record of a data node ("/status" of its HTTP service).
struct DataNodeStatus {
  std::string NodeType;  // "data" for a data node
  std::string Hostname;
  std::string HTTPAddr;
  std::string TCPAddr;  // cluster TCP address
  std::string TCPBind;
  std::string NodeStatus;
  std::vector<std::string> MetaHTTPAddrs;  // empty when in no cluster
  bool operator==(const DataNodeStatus&) const = default;
};

// A shard a data node reports as inconsistent. The ID and the times (Unix
// nanoseconds, 0 when not set) travel as JSON strings.
struct EntropyShardStatus {
  uint64_t ID = 0;
  std::string Database;
  std::string RetentionPolicy;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  int64_t Expires = 0;
  std::string Status;
  bool operator==(const EntropyShardStatus&) const = default;
};

// What a data node's anti-entropy service reports; never serialised.
struct EntropyStatus {
  std::vector<EntropyShardStatus> Shards;  // as received
  std::vector<uint64_t> QueuedShards;
  std::vector<uint64_t> ProcessingShards;
  bool operator==(const EntropyStatus&) const = default;
};

// Writing fails only for a permission outside the known ones.
Result<std::string> MarshalJSON(const User& v);
std::string MarshalJSON(const Restriction& v);
Result<std::string> MarshalJSON(const Grant& v);
Result<std::string> MarshalJSON(const ACL& v);
std::string MarshalJSON(const DataNodeStatus& v);
std::string MarshalJSON(const EntropyShardStatus& v);

Error UnmarshalJSON(std::string_view json, User& v);
Error UnmarshalJSON(std::string_view json, Restriction& v);
Error UnmarshalJSON(std::string_view json, Grant& v);
Error UnmarshalJSON(std::string_view json, ACL& v);
Error UnmarshalJSON(std::string_view json, DataNodeStatus& v);
Error UnmarshalJSON(std::string_view json, EntropyShardStatus& v);

// The one-key answers: {"users": [...]}, {"restrictions": [...]},
// {"grants": [...]}, {"acl": {...}}, {"original": "..."}; and the anti-entropy
// status body ("shards", "queued_shards", "processing_shards").
Error UnmarshalUsersAnswer(std::string_view json, std::vector<User>& out);
Error UnmarshalRestrictionsAnswer(std::string_view json, std::vector<Restriction>& out);
Error UnmarshalGrantsAnswer(std::string_view json, std::vector<Grant>& out);
Error UnmarshalACLAnswer(std::string_view json, ACL& out);
Error UnmarshalOriginalAnswer(std::string_view json, std::string& out);
Error UnmarshalStatusAnswer(std::string_view json, std::map<std::string, std::string>& out);
struct EntropyStatusBody {
  std::vector<EntropyShardStatus> Shards;
  std::vector<std::string> QueuedShards;
  std::vector<std::string> ProcessingShards;
};
Error UnmarshalJSON(std::string_view json, EntropyStatusBody& v);

}  // namespace korvand::meta::control
