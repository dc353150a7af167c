// "backup": copies a cluster's metadata and its shards into a directory,
// by default incrementally (a shard unchanged since the directory's newest
// copy is not transferred again). Besides the command line the Command
// offers a programmatic form: Init, Do, progress and cancel, safe to call
// from other threads while Do runs.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/korvand-ctl/cli/command.h"
#include "cmd/korvand-ctl/config/config.h"
#include "cmd/korvand-ctl/job/job.h"
#include "cmd/korvand/backup_util/manifest.h"
#include "meta/control/client.h"
#include "meta/data.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/time.h"

namespace korvand::cmd::backup_util {
class ArchiveCheck;
}  // namespace korvand::cmd::backup_util

namespace korvand::cmd::korvand_ctl::backup {

enum class Strategy : int { Incremental = 0, Full = 1, OnlyMeta = 2 };

// "incremental", "full" or "only-meta"; any other value reads "incremental".
std::string String(Strategy strategy);

struct CommandArgs {
  std::string Addr;  // data node TCP address to prefer ("from")
  std::string Dir;
  bool Full = false;
  std::string StrategyText = "incremental";  // as typed
  std::string Database;
  std::string RetentionPolicy;
  uint64_t ShardID = 0;  // 0: all
  bool CollectStats = false;
  Strategy strategy = Strategy::Incremental;  // parsed

  Error validate() const;
};

using ProgressStatus = job::ProgressStatus<uint64_t>;

class Command : public job::Job<uint64_t> {
 public:
  Command(config::Config settings, std::ostream& out, std::ostream& err)
      : Job("backup"), c(std::move(settings)), Stdout(out), Stderr(err) {}
  Command(config::Config settings, const cli::Context& context)
      : Command(std::move(settings), context.Stdout, context.Stderr) {}

  Error Run(const std::vector<std::string>& args);
  Error Init(CommandArgs args);
  // Runs what Init prepared; every run needs an Init of its own.
  Error Do();
  std::string Dir() const;
  void CancelBackup() { cancel(); }

  config::Config c;
  std::ostream& Stdout;
  std::ostream& Stderr;

 private:
  using Owners = std::vector<services::meta::ShardOwner>;

  Error backupMeta();
  Error backupShards();
  Result<std::string> selectHost(uint64_t shardID, const Owners& owners) const;
  Result<meta::control::ShardStatus> getShardStatus(const std::string& host, uint64_t shardID) const;
  Error backupShard(const std::string& db, const std::string& rp, uint64_t shardID, const Owners& owners);
  // Whether the directory's newest copy of the shard is as the node has it.
  bool upToDate(uint64_t shardID, const meta::control::ShardStatus& status) const;
  // The shard's archive from `host` into `checked`, complete and checked.
  Error fetchShard(const std::string& host, uint64_t shardID, backup_util::ArchiveCheck& checked,
                   int64_t& lastModified);
  Error setShardSizeEstimate();
  // Removes the temporary files that earlier runs of the directory left,
  // saying so on Stderr.
  void removeLeftovers();
  Error saveManifest();
  // Calls `visit` for every selected shard in the metadata's order.
  template <typename Visit>
  Error walkShards(Visit visit) const;
  void print(std::string_view text);

  backup_util::Manifest manifest;
  std::string fileBase;
  meta::Data metaData;
  std::map<uint64_t, meta::NodeInfo> nodes;
  std::map<uint64_t, backup_util::Entry> shards;

  // Guarded by `mu`.
  CommandArgs ca;
};

}  // namespace korvand::cmd::korvand_ctl::backup
