// ShardSnapshotNode: a fake data node for the backup command's side of the
// cluster port, which answers shard status (19), snapshot (23) and download
// (15) from a script per shard. Safe to call from any thread but the I/O
// pool's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/timeutil/time.h"
#include "tests/fakes/fake_data_node.h"

namespace korvand::tests::fakes {

// What the node says about one shard. A shard without a script is "shard
// not found" at status and at snapshot, and its download sends nothing.
struct ShardScript {
  std::optional<uint64_t> size;      // announced size; none: the tar's
  timeutil::Time lastModified;       // zero: none
  std::string tar;                   // what the download sends
  std::string statusError;           // the node's status error
  std::optional<std::string> cutTo;  // when set, the download sends only this
  bool gone = false;                 // known at status, not found at snapshot
  std::optional<int64_t> statusClaim;  // the length the status reply's frame announces
  bool endless = false;                // the download sends the tar again and again, without end
};

// A shard last modified at `lastModified` whose download sends `tar`.
ShardScript at(timeutil::Time lastModified, std::string tar, std::string statusError = "",
               std::optional<std::string> cutTo = std::nullopt);

class ShardSnapshotNode {
 public:
  // Listens at once; `io` must outlive the node.
  explicit ShardSnapshotNode(iopool::IoPool& io);

  void set(uint64_t shardID, ShardScript script);
  void clear();
  std::string addr() const { return fake_.addr(); }
  size_t downloads() const { return fake_.count(rpc::DownloadShardSnapshotRequestMessage); }

 private:
  FakeDataNode fake_;
  std::mutex mu_;  // guards shards_, which the node's threads read
  std::map<uint64_t, ShardScript> shards_;
};

// A small tar of one file `name` holding `content`, made by tar itself in a
// directory of its own under `scratch`.
std::string makeTar(const std::filesystem::path& scratch, const std::string& name, const std::string& content);

}  // namespace korvand::tests::fakes
