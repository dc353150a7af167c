/*
 * Copies a cluster's metadata and its selected shards from the data nodes into one directory, each
 * shard as a compressed archive, and records the result in a manifest. Init takes the metadata
 * snapshot, resolves the shard filter and picks the base name; Do then works from that state, so
 * the metadata file and the shard walk describe the same snapshot. Do writes the metadata first,
 * then the shards, then the manifest, and the first error ends the run before the manifest is
 * saved. walkShards applies the filter for both the size estimate and the copying, so the two
 * agree on which shards are selected.
 */
#include "cmd/korvand-ctl/backup/backup.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "cmd/korvand-ctl/cli/cli.h"
#include "cmd/korvand/backup_util/archive_check.h"
#include "cmd/korvand/backup_util/counting_writer.h"
#include "cmd/korvand/backup_util/incremental.h"
#include "cmd/korvand/backup_util/leftovers.h"
#include "cmd/korvand/backup_util/names.h"
#include "pkg/file/durable.h"
#include "pkg/file/file.h"
#include "pkg/file/stream_file.h"
#include "pkg/flag/flag.h"
#include "pkg/pgzip/writer.h"
#include "pkg/stream/stream.h"
#include "pkg/timeutil/duration.h"

namespace korvand::cmd::korvand_ctl::backup {
namespace {

using job::elapsedSince;

const char* const kUsage =
    "Usage: korvand-ctl backup [options] <dir>\n"
    "    Downloads a snapshot of the data from data nodes to a directory.\n\n"
    "Arguments:\n"
    "    <dir> is the directory to write the backup.\n"
    "\nOptions:\n";

// Whether any name in `dir` starts with `base`: such a name is an earlier
// run's file from the same second.
bool baseTaken(const std::string& dir, const std::string& base) {
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened counts as having no names, so Init goes on with the first
  // base name it tries.
  if (d == nullptr) return false;
  bool taken = false;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(base)) {
      taken = true;
      break;
    }
  }
  ::closedir(d);
  return taken;
}

// The temporary archive as a sink for the compressor.
struct FileSink final : stream::Sink {
  explicit FileSink(file::StreamFile& f) : file(&f) {}
  stream::Written write(std::string_view bytes) override {
    // All or nothing: a failed write reports zero bytes taken, a successful one the full length,
    // so the compressor never has a partial write to resume.
    if (Error err = file->write(bytes)) return {0, err};
    return {bytes.size(), {}};
  }
  file::StreamFile* file;
};

}  // namespace

std::string String(Strategy strategy) {
  switch (strategy) {
    case Strategy::Full:
      return "full";
    case Strategy::OnlyMeta:
      return "only-meta";
    default:
      return "incremental";
  }
}

Error CommandArgs::validate() const {
  if (Dir.empty()) return errorf("directory is required");
  // A policy name alone is ambiguous, since different databases may use the same one. A shard ID
  // alone is enough, because Init fills in both names from the metadata.
  if (!RetentionPolicy.empty() && Database.empty())
    return errorf("database (db) is required when retention policy (rp) is specified");
  return {};
}

// Flushes each time because some messages, such as "Backing up meta data... ", have no newline and
// must show before the slow work that follows them.
void Command::print(std::string_view text) { Stdout << text << std::flush; }

Error Command::Run(const std::vector<std::string>& args) {
  flag::FlagSet flags("backup");
  CommandArgs a;
  std::string* db = flags.String("db", "", "Database to backup");
  std::string* rp = flags.String("rp", "", "Retention policy to backup");
  uint64_t* shard = flags.Uint("shard", 0, "Shard ID to backup");
  std::string* from = flags.String("from", "", "Data node TCP address to prefer when backing up");
  bool* full = flags.Bool("full", false, "Perform an full backup. This is deprecated in favour of -strategy=full");
  std::string* strategy = flags.String(
      "strategy", "incremental",
      "Select the strategy to use. When -full is set strategy gets forced to full as well");
  cli::setUsage(flags, kUsage, Stdout, Stderr);
  if (Error err = flags.Parse(args)) return err;

  a.Database = *db;
  a.RetentionPolicy = *rp;
  a.ShardID = *shard;
  a.Addr = *from;
  a.Full = *full;
  a.StrategyText = *strategy;
  // Only the first word is taken as the directory. With none, Dir stays empty and validate turns
  // the run down.
  if (!flags.Args().empty()) a.Dir = flags.Args().front();
  if (a.StrategyText == "full") {
    a.strategy = Strategy::Full;
  } else if (a.StrategyText == "only-meta") {
    a.strategy = Strategy::OnlyMeta;
  } else {
    // Text other than "full" and "only-meta" selects the incremental strategy without an error;
    // StrategyText keeps what was typed.
    a.strategy = Strategy::Incremental;
  }
  // Applied after the text is read, so -full wins even over -strategy=only-meta.
  if (a.Full) a.strategy = Strategy::Full;

  if (Error err = Init(std::move(a))) return err;
  return Do();
}

Error Command::Init(CommandArgs args) {
  // Held until Init returns, including the calls to the nodes and the wait for a base name, so a
  // call to Dir() from another thread blocks that long.
  std::lock_guard lock(mu);
  if (inProgress) return errorf("backup already in progress");
  // A failed Init leaves nothing for Do to run on.
  initialized = false;
  if (Error err = args.validate()) return err;
  ca = std::move(args);

  // Built by the first Init and kept for later ones on the same Command.
  if (!client) client.emplace(c.NewControlClient(Stdout, Stderr));
  if (ca.CollectStats) {
    fileCount = 0;
    totalSize = 0;
  }

  auto snapshot = client->GetSnapshot();
  if (snapshot.err) return snapshot.err;
  // The metadata counts as one file of the estimate; setShardSizeEstimate adds the shards. With
  // metadata and three shards that have data, fileCount ends at 4.
  fileCount += 1;
  totalSize += snapshot.bytes.size();
  meta::Data data;
  if (Error err = data.UnmarshalBinary(snapshot.bytes)) return err;
  metaData = std::move(data);
  // Cleared first, so that a node known only from an earlier Init's snapshot cannot be chosen as a
  // host.
  nodes.clear();
  for (const meta::NodeInfo& node : metaData.DataNodes) nodes[node.ID] = node;

  if (ca.ShardID != 0) {
    auto location = metaData.ShardLocation(ca.ShardID);
    if (!location) return errorf("shard '{}' not found", ca.ShardID);
    const std::string& actualDB = location->Database.Name;
    const std::string& actualRP = location->RetentionPolicy.Name;
    // A database or policy given along with the shard ID must match where the shard lives; left
    // empty, it is filled in below. walkShards then visits only that database and policy, and the
    // manifest names them.
    if (!ca.Database.empty() && ca.Database != actualDB)
      return errorf("shard '{}' is not in database '{}', but is in '{}'", ca.ShardID, ca.Database, actualDB);
    if (!ca.RetentionPolicy.empty() && ca.RetentionPolicy != actualRP)
      return errorf("shard '{}' is not in retention policy '{}', but it is in '{}'", ca.ShardID, ca.RetentionPolicy,
                    actualRP);
    ca.Database = actualDB;
    ca.RetentionPolicy = actualRP;
  }

  // A second run within the same second would take the first run's names
  // and replace its manifest: wait for a base name of our own.
  fileBase = backup_util::BaseName(timeutil::Time::now());
  while (baseTaken(ca.Dir, fileBase)) {
    auto now = timeutil::Time::now();
    // Sleeps for what is left of the current second: at 250,000,000 ns into it, 750,000,000 ns
    // remain. The loop then tests the new name as well, since that one may also be taken.
    std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.nanos()));
    fileBase = backup_util::BaseName(timeutil::Time::now());
  }

  if (ca.CollectStats) {
    if (Error err = setShardSizeEstimate()) return err;
  }
  initialized = true;
  return {};
}

std::string Command::Dir() const {
  std::lock_guard lock(mu);
  return ca.Dir;
}

template <typename Visit>
Error Command::walkShards(Visit visit) const {
  // An empty name or a zero shard ID selects everything at its level. The first error from `visit`
  // ends the whole walk and is returned, so a visitor that wants to skip a shard must return an
  // empty Error.
  for (const auto& db : metaData.Databases) {
    if (!ca.Database.empty() && db.Name != ca.Database) continue;
    for (const auto& rp : db.RetentionPolicies) {
      if (!ca.RetentionPolicy.empty() && rp.Name != ca.RetentionPolicy) continue;
      for (const auto& group : rp.ShardGroups) {
        for (const auto& shard : group.Shards) {
          if (ca.ShardID != 0 && shard.ID != ca.ShardID) continue;
          // Sorted as a copy, which leaves the owner order in metaData as it came, and with it the
          // metadata file that Do writes.
          Owners owners = shard.Owners;
          std::stable_sort(owners.begin(), owners.end(),
                           [](const auto& a, const auto& b) { return a.NodeID < b.NodeID; });
          if (Error err = visit(db.Name, rp.Name, shard.ID, owners)) return err;
        }
      }
    }
  }
  return {};
}

Error Command::Do() {
  if (Error err = begin([this] {
        if (!ca.CollectStats) return;
        progress.clear();
        progress.reserve(fileCount);
      })) {
    return err;
  }
  // A run uses up its Init: a second run on the same base name would
  // replace this run's manifest with one that lacks the shards it finds up
  // to date, and those would drop out of the backup.
  const Running running(*this, /*usesUpInit=*/true);

  auto start = std::chrono::steady_clock::now();
  manifest = backup_util::Manifest{};
  // Loaded before this run writes anything, so `shards` holds only what earlier runs recorded. A
  // failure here ends the run before leftovers are removed or files are created.
  auto incremental = backup_util::LoadIncremental(ca.Dir);
  if (!incremental) return incremental.error();
  shards = std::move(incremental->shards);
  removeLeftovers();

  if (Error err = backupMeta()) return err;
  if (ca.strategy != Strategy::OnlyMeta) {
    if (Error err = backupShards()) return err;
  }
  if (Error err = saveManifest()) return err;

  print(fmt::format("Backed up to {} in {}, transferred {} bytes\n", ca.Dir,
                    timeutil::formatDuration(elapsedSince(start)), manifest.Size()));
  // Not an error: an only-meta run, or an incremental one where each shard was up to date, also
  // ends here with success.
  if (manifest.Files.empty()) Stderr << "No shards backed up.\n" << std::flush;
  return {};
}

Error Command::backupMeta() {
  auto bytes = metaData.MarshalBinary();
  if (!bytes) return bytes.error();
  print("Backing up meta data... ");
  std::string name = backup_util::MetaFileName(fileBase);
  // Written whole whatever filter is set: the database, policy and shard options limit the shards,
  // not the metadata.
  if (Error err = file::WriteFileSynced(file::Join(ca.Dir, name), *bytes, backup_util::kMetaFileMode)) {
    print("Error.\n");
    return err;
  }
  manifest.Meta = backup_util::MetaEntry{name, static_cast<int64_t>(bytes->size())};
  print(fmt::format("Done. {} bytes transferred\n", bytes->size()));
  if (ca.CollectStats) record(name);
  return {};
}

Error Command::backupShards() {
  return walkShards([&](const std::string& db, const std::string& rp, uint64_t id, const Owners& owners) -> Error {
    if (owners.empty()) {
      print(fmt::format("Skipping shard '{}' because it has no owners...\n", id));
      return {};
    }
    // Looked at before each shard that has owners. The error ends the walk, so a cancelled run
    // saves no manifest, though archives already renamed into place stay in the directory.
    if (cancelled()) return errorf("backup aborted by user");
    return backupShard(db, rp, id, owners);
  });
}

Result<std::string> Command::selectHost(uint64_t shardID, const Owners& owners) const {
  // Only owners that are data nodes of the metadata have an address.
  const meta::NodeInfo* lowest = nullptr;
  // The preferred address wins if an owner has it; otherwise the owner with the lowest ID is used.
  // With owners 2, 3 and 5, an Addr equal to node 5's TCPHost selects node 5, and one that matches
  // none of them selects node 2 without an error.
  for (const auto& owner : owners) {
    auto node = nodes.find(owner.NodeID);
    if (node == nodes.end()) continue;
    if (!ca.Addr.empty() && node->second.TCPHost == ca.Addr) return ca.Addr;
    if (lowest == nullptr || node->second.ID < lowest->ID) lowest = &node->second;
  }
  if (lowest == nullptr) return fail(errorf("shard '{}' has no owner among the cluster's data nodes", shardID));
  return lowest->TCPHost;
}

Result<meta::control::ShardStatus> Command::getShardStatus(const std::string& host, uint64_t shardID) const {
  auto status = client->ShardStatus(host, shardID);
  // Wrapped, so that a node without the shard is still known as such.
  if (!status) {
    return fail(wrap(status.error(), fmt::format("failed to determine shard status for shard {} from host '{}'",
                                                 shardID, host)));
  }
  return status;
}

namespace {

// Durable before it is named: compressor, sync, close, rename.
Error makeDurable(pgzip::Writer& compressor, file::StreamFile& file, const std::string& tmp,
                  const std::string& path) {
  // Closing the compressor comes first because it may still write its last bytes to the file. The
  // sync must precede the rename, or the final name could survive a crash without its contents. An
  // error at any step leaves the final name unused.
  if (Error err = compressor.close()) return err;
  if (Error err = file.sync()) return err;
  if (Error err = file.close()) return err;
  return file::Rename(tmp, path);
}

}  // namespace

Error Command::backupShard(const std::string& db, const std::string& rp, uint64_t shardID, const Owners& owners) {
  auto host = selectHost(shardID, owners);
  if (!host) return host.error();
  auto status = getShardStatus(*host, shardID);
  if (!status) {
    // A node without the shard is no failure: the shard is skipped and the walk goes on. Any other
    // status error ends the run.
    if (meta::control::isShardNotFound(status.error())) {
      print(fmt::format("Shard {} has no data, skipping.\n", shardID));
      return {};
    }
    return status.error();
  }

  std::string name = backup_util::ShardFileName(fileBase, shardID);
  std::string path = file::Join(ca.Dir, name);
  std::string tmp = backup_util::TemporaryName(path);
  auto start = std::chrono::steady_clock::now();
  auto failed = [this](Error err) {
    print("Error.\n");
    return err;
  };

  auto file = file::StreamFile::create(tmp, backup_util::kShardFileMode);
  if (!file) return failed(errorf("failed to create file: {}", file.error()));
  // Marked in use while it is written, so that a run of the same directory
  // starting meanwhile does not take it for a leftover.
  auto inUse = backup_util::InUse::mark(tmp);
  if (!inUse) return failed(errorf("failed to create file: {}", inUse.error()));
  // The chain is built from its far end, each stage on the one before. Data flows the other way:
  // fetchShard writes to `checked`, which feeds the counter, the compressor, the sink and then the
  // file. The counter sits ahead of the compressor, so its total is the size before compression.
  FileSink fileSink(*file);
  auto compressor = pgzip::Writer::create(fileSink, pgzip::WriterOptions{});
  if (!compressor) return failed(compressor.error());
  backup_util::CountingWriter counter(**compressor);
  // The archive is checked as it arrives: a node that closes a download
  // early must not leave part of a shard recorded as the whole of it.
  backup_util::ArchiveCheck checked(counter);

  int64_t lastModified = backup_util::WrappingUnixNanos(status->LastModified);
  if (upToDate(shardID, *status)) {
    // The temporary file opened above is thrown away and no manifest entry is added, so this run's
    // manifest lists only shards it copied; the earlier run's archive remains the shard's copy.
    print(fmt::format("Node {}, db {}, rp {}, shard {} backup is up to date. Skipping.\n", *host, db, rp, shardID));
    (void)(*compressor)->close();
    (void)file->close();
    ::unlink(tmp.c_str());
    return {};
  }

  print(fmt::format("Backing up node {}, db {}, rp {}, shard {}... ", *host, db, rp, shardID));
  if (Error fetched = fetchShard(*host, shardID, checked, lastModified)) {
    return failed(errorf("error backing up shard {} from {} to {}: {}\n", shardID, *host, ca.Dir, fetched));
  }
  if (Error err = makeDurable(**compressor, *file, tmp, path)) return failed(err);

  // Added only once the archive has its final name, so the manifest never lists one that failed
  // midway. `lastModified` is read after the fetch because fetchShard may have replaced it.
  manifest.Files.push_back(backup_util::Entry{db, rp, shardID, name, counter.Total, lastModified});
  if (ca.CollectStats) record(name);
  print(fmt::format("Done. Backed up in {}, {} bytes transferred\n", timeutil::formatDuration(elapsedSince(start)),
                    counter.Total));
  return {};
}

bool Command::upToDate(uint64_t shardID, const meta::control::ShardStatus& status) const {
  // A zero time says nothing about change: such a shard is always copied.
  if (ca.strategy == Strategy::Full || status.LastModified.isZero()) return false;
  auto earlier = shards.find(shardID);
  // Tests for equality, not for order: if the earlier entry holds 1000, a status of 1000 is up to
  // date, while both 1001 and 999 lead to a new copy. A shard with no earlier entry is copied too.
  return earlier != shards.end() && earlier->second.LastModified == backup_util::WrappingUnixNanos(status.LastModified);
}

Error Command::fetchShard(const std::string& host, uint64_t shardID, backup_util::ArchiveCheck& checked,
                          int64_t& lastModified) {
  Error fetched = client->BackupShard(host, shardID, checked);
  if (meta::control::isShardNotFound(fetched)) {
    // The node lost the shard after its status: what it has is recorded
    // without a modification time, so that the next run tries again
    // rather than finding it up to date.
    fetched = Error{};
    lastModified = backup_util::WrappingUnixNanos(timeutil::Time{});
  }
  // Checks completeness only if the download itself gave no error, so the first cause is the one
  // reported. It also runs after a lost shard, whose partial data must still pass.
  if (!fetched) fetched = checked.finish();
  return fetched;
}

void Command::removeLeftovers() {
  for (const backup_util::Removed& r : backup_util::RemoveLeftovers(ca.Dir)) {
    if (r.err) {
      // A leftover that cannot be removed is only reported; the backup goes on.
      Stderr << fmt::format("Could not remove {} left by an earlier run: {}\n", r.name, r.err);
    } else {
      Stderr << fmt::format("Removed {} left by an earlier run\n", r.name);
    }
  }
  Stderr << std::flush;
}

Error Command::setShardSizeEstimate() {
  return walkShards([&](const std::string&, const std::string&, uint64_t id, const Owners& owners) -> Error {
    if (owners.empty()) return {};
    auto host = selectHost(id, owners);
    if (!host) return host.error();
    auto status = getShardStatus(*host, id);
    if (!status) {
      // Shards without owners or without data add nothing, as Do skips them as well. Shards that
      // Do will find up to date are still counted, so the estimate can exceed what is transferred.
      if (meta::control::isShardNotFound(status.error())) return {};
      return status.error();
    }
    fileCount += 1;
    totalSize += status->Size;
    return {};
  });
}

Error Command::saveManifest() {
  if (!ca.Database.empty() || !ca.RetentionPolicy.empty() || ca.ShardID != 0) {
    // Marks a manifest that covers only part of the cluster and stores the filter with it. For a
    // run by shard ID, the database and policy are those Init looked up.
    manifest.Limited = true;
    manifest.Database = ca.Database;
    manifest.Policy = ca.RetentionPolicy;
    manifest.ShardID = ca.ShardID;
  }
  // Save renames the manifest into place and syncs the directory, which
  // makes the archives' names durable with it.
  return manifest.Save(file::Join(ca.Dir, backup_util::ManifestFileName(fileBase)));
}

}  // namespace korvand::cmd::korvand_ctl::backup
