// RaftSnapshotStore: the "snapshots" directory of the meta directory. Each
// snapshot is a sub-directory named by its ID ("<term>-<index>-<millis>")
// holding "meta" (index, term, configuration, size and checksum of the
// state, itself checksummed) and "state" (the state machine's bytes). A
// snapshot is written under "<id>.tmp", synced and renamed into place, so a
// crash leaves either the whole snapshot or none; only the newest `retain`
// are kept. Not thread-safe: its users take turns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace korvand::meta::consensus {

// A snapshot whose content fails its checks (or has a file missing). Any
// other error reading one is the disk's or the permissions', not the
// snapshot's.
inline const ErrorDef ErrSnapshotCorrupt{"snapshot is corrupt"};

struct RaftServerInfo {
  uint64_t id = 0;
  std::string address;
  int role = 0;
  bool operator==(const RaftServerInfo&) const = default;
};

struct RaftSnapshotMeta {
  std::string id;
  uint64_t index = 0;
  uint64_t term = 0;
  uint64_t configurationIndex = 0;
  std::vector<RaftServerInfo> configuration;
  uint64_t takenAtMillis = 0;  // wall-clock time it was written here (from its ID), as listed
};

// How fast a snapshot's state goes to the disk: at most `bytesPerSecond`
// (0: as fast as it can), so that the log's syncs meanwhile wait for little
// of it; at full speed from the moment `hurry` is set.
struct RaftSnapshotPace {
  double bytesPerSecond = 0;
  const std::atomic<bool>* hurry = nullptr;
};

class RaftSnapshotStore {
 public:
  // Opens "<metaDir>/snapshots", creating it 0700; leftovers of interrupted
  // writes are removed.
  static Result<std::unique_ptr<RaftSnapshotStore>> open(const std::string& metaDir, int retain);

  const std::string& dir() const { return dir_; }

  // IDs with index and term, newest (highest index) first. Only the names are
  // read: a listed snapshot may still fail to open.
  Result<std::vector<RaftSnapshotMeta>> list() const;
  // Reads and verifies one snapshot.
  struct Snapshot {
    RaftSnapshotMeta meta;
    std::string data;
  };
  Result<Snapshot> read(const std::string& id) const;
  using Pace = RaftSnapshotPace;
  // Writes a new snapshot durably, then keeps only the newest `retain`.
  Result<RaftSnapshotMeta> create(RaftSnapshotMeta meta, std::string_view data, Pace pace = {});
  // Deletes a snapshot's directory with everything below it.
  Error remove(const std::string& id);

 private:
  RaftSnapshotStore(std::string dir, int retain) : dir_(std::move(dir)), retain_(retain) {}
  std::string dir_;
  int retain_;
};

}  // namespace korvand::meta::consensus
