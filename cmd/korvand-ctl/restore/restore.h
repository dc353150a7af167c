// "restore": brings a backup made by "backup" back into a cluster. It reads
// one manifest (-full) or merges every manifest of a backup directory, has
// the meta node import the backed-up metadata (all of it, or one database,
// retention policy or shard, possibly under new names), works out which
// cluster shard now stands for each backed-up one, and streams each archive,
// decompressed, to every owner of that shard. With -list it only prints
// what the backup holds. Besides the command line the Command offers a
// programmatic form: Init, Do, progress and cancel, safe to call from other
// threads while Do runs.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvand-ctl/cli/command.h"
#include "cmd/korvand-ctl/config/config.h"
#include "cmd/korvand-ctl/job/job.h"
#include "cmd/korvand-ctl/restore/mapping.h"
#include "cmd/korvand/backup_util/manifest.h"
#include "meta/control/client.h"
#include "meta/data.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/time.h"

namespace korvand::tabwriter {
class Writer;
}

namespace korvand::cmd::korvand_ctl::restore {

struct CommandArgs {
  // The manifest file with Full, else the backup directory; the directory
  // in force once the backup is loaded.
  std::string Dir;
  bool Full = false;
  bool List = false;
  std::string Database;
  std::string NewDatabase;
  std::string RetentionPolicy;
  std::string NewRetentionPolicy;
  int64_t NewReplicationFactor = 0;  // 0: unchanged
  uint64_t ShardID = 0;              // 0: all
  bool CollectStats = false;
};

using ProgressStatus = job::ProgressStatus<int64_t>;

class Command : public job::Job<int64_t> {
 public:
  Command(config::Config settings, std::ostream& out, std::ostream& err)
      : Job("restore"), c(std::move(settings)), Stdout(out), Stderr(err) {}
  Command(config::Config settings, const cli::Context& context)
      : Command(std::move(settings), context.Stdout, context.Stderr) {}

  Error Run(const std::vector<std::string>& args);
  Error Init(CommandArgs args);
  Error Do();
  std::string Dir() const;
  void CancelRestore() { cancel(); }

  config::Config c;
  std::ostream& Stdout;
  std::ostream& Stderr;

 private:
  friend struct ListingTestPeer;

  Error loadManifest(std::string arg);
  Error loadIncremental(std::string dir);
  Error restoreMeta();
  // The cluster's metadata when the meta node refused a full restore because
  // the cluster already holds exactly this backup's metadata, as it does
  // when an earlier attempt's import committed but its answer was lost.
  std::optional<std::string> importApplied(const Error& refused, const meta::control::RestoreMetaOptions& options);
  Result<int64_t> restoreShards();
  Error restoreShard(uint64_t backupID, uint64_t clusterID, const backup_util::Entry& entry,
                     const std::map<uint64_t, std::string>& hosts, int64_t& total);
  void countFile(const std::string& name, int64_t size);
  void print(std::string_view text);

  // The listings of -list, over the restricted backup metadata.
  Error show();
  void showShard(tabwriter::Writer& w);
  void showRetentionPolicy(tabwriter::Writer& w);
  void showDatabase(tabwriter::Writer& w);
  void showAll(tabwriter::Writer& w);
  int64_t shardSize(uint64_t shardID) const;

  backup_util::Manifest manifest;
  meta::Data metaData;
  ShardIDMap shardMap;
  std::map<uint64_t, backup_util::Entry> shards;

  // Guarded by `mu`.
  CommandArgs ca;
};

// The sameness that lets a restore of one shard skip the metadata import:
// found in both, under databases and policies of the same names, in groups
// of the same ID and times, at the same position in the group.
bool sameShard(const meta::Data& cluster, const meta::Data& backup, uint64_t shardID);

// Whether the cluster holds exactly the databases, retention policies, shard
// groups and shards that a full restore of `backup` brings in (their owners
// aside, which the import places anew).
bool holdsBackup(const meta::Data& cluster, const meta::Data& backup);

// The two header lines of a listing's table.
void writeHeaders(tabwriter::Writer& w, const std::vector<std::string_view>& columns);

}  // namespace korvand::cmd::korvand_ctl::restore
