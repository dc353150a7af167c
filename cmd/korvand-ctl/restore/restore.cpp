/*
 * Restores a backup into a cluster, or lists what it holds. Run turns the command line into
 * arguments, Init loads the manifest and metadata and settles the options, and Do, which needs a
 * successful Init, lists or restores. A restore first imports the metadata, which yields a map
 * from backed-up to cluster shard IDs, and then streams each mapped shard's archive to every
 * owner. metaData describes the backup until the import and the cluster from then on, so the order
 * of the steps matters.
 */
#include "cmd/korvand-ctl/restore/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>

#include <fmt/format.h>

#include "cmd/korvand-ctl/cli/cli.h"
#include "cmd/korvand/backup_util/incremental.h"
#include "pkg/file/file.h"
#include "pkg/flag/flag.h"
#include "pkg/pgzip/reader.h"
#include "pkg/stream/fd.h"
#include "pkg/strconv/strconv.h"
#include "pkg/timeutil/duration.h"

namespace korvand::cmd::korvand_ctl::restore {
namespace {

using job::elapsedSince;

const char* const kUsage =
    "Usage: korvand-ctl restore [options] ( <manifest> | <directory> )\n"
    "    Restores data backed up from a cluster\n\n"
    "Arguments:\n"
    "    <manifest> specifies the file to use. (only when -full is used)\n"
    "    <directory> specifies the directory where incremental backups were saved.\n"
    "\nOptions:\n";

// The directory holding `path`: "." for a bare name.
std::string parentDir(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// The length is compared first, since the subtraction would wrap around for a text shorter than
// the suffix.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The error number is taken by value, so formatting cannot change it before it is put into words.
Error systemError(std::string_view op, const std::string& path, int code) {
  return errorf("{} {}: {}", op, path, std::strerror(code));
}

// Where a shard sits in its group's list.
std::optional<size_t> positionIn(const meta::ShardLocationInfo& location) {
  const auto& shards = location.ShardGroup.Shards;
  for (size_t i = 0; i < shards.size(); ++i) {
    if (shards[i].ID == location.Shard.ID) return i;
  }
  // Lets callers tell "not in the list" from position 0.
  return std::nullopt;
}

// An archive file, opened once and read from its start for every owner.
class Archive {
 public:
  // Retries when a signal interrupts the open. The descriptor is not passed on to child processes,
  // and from here on the returned Archive owns it.
  static Result<Archive> open(const std::string& path) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(systemError("open", path, errno));
    return Archive(fd, path);
  }
  // The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
  // owner.
  Archive(Archive&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  Archive& operator=(Archive&&) = delete;
  // Covers early returns. An error is dropped here, so code that has to know about it calls
  // close() itself.
  ~Archive() { (void)close(); }

  // Reading moves the descriptor's offset, so without this a second owner would be sent nothing
  // but the end of the file.
  Error rewind() {
    if (::lseek(fd_, 0, SEEK_SET) < 0) return systemError("seek", path_, errno);
    return {};
  }
  stream::FdSource source() const { return stream::FdSource(fd_, path_); }
  Error close() {
    // A second close does nothing, which lets the destructor run after an explicit one.
    if (fd_ < 0) return {};
    // The descriptor is given up before the result is known, so it is not closed twice even if
    // this call fails. An interrupted close is taken as done.
    int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0 && errno != EINTR) return systemError("close", path_, errno);
    return {};
  }

 private:
  Archive(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// The pair of the one shard that an import limited to a shard brought in.
// The meta node imports that shard alone, in a group of its own, under the
// shard's database and policy (or their new names), so the backup is
// limited the same way before mapping: its group then holds one shard like
// the imported one, and no other shard of a database that kept its name in
// the cluster can be mapped onto that database's live shards.
ShardIDMap mapOneShard(const meta::Data& backup, meta::Data& cluster, meta::control::RestoreMetaOptions options) {
  auto limited = meta::Restrict(&backup, options.Database, options.RetentionPolicy, options.ShardID);
  // Exactly one database with one policy must be left to say where the shard belongs; otherwise
  // nothing is mapped.
  if (!limited || limited->Databases.size() != 1 || limited->Databases.front().RetentionPolicies.size() != 1) return {};
  // The names are filled in even if the operator gave just a shard ID. mapShardIDs ignores a new
  // database name unless the old one is set, and mapDB does the same for the policy, so a renamed
  // copy would otherwise not be found.
  options.Database = limited->Databases.front().Name;
  options.RetentionPolicy = limited->Databases.front().RetentionPolicies.front().Name;
  return mapShardIDs(*limited, cluster, options);
}

}  // namespace

// Tells whether a shard ID means the same shard on both sides. The ID alone proves little, as
// another cluster may have given it to other data, so database, policy, group ID, group times and
// the place in the group must agree too.
bool sameShard(const meta::Data& cluster, const meta::Data& backup, uint64_t shardID) {
  auto c = cluster.ShardLocation(shardID);
  auto b = backup.ShardLocation(shardID);
  if (!c || !b) return false;
  if (c->Database.Name != b->Database.Name || c->RetentionPolicy.Name != b->RetentionPolicy.Name) return false;
  const auto& cg = c->ShardGroup;
  const auto& bg = b->ShardGroup;
  if (cg.ID != bg.ID || cg.StartTime != bg.StartTime || cg.EndTime != bg.EndTime) return false;
  auto cp = positionIn(*c);
  // has_value() is needed because two empty positions compare equal, which would pass a shard that
  // is in neither list.
  return cp.has_value() && cp == positionIn(*b);
}

namespace {

// Compares index by index, so the same groups or shards in another order count as different.
// Truncation and deletion times must agree too, but owners are not compared.
bool sameGroups(const std::vector<services::meta::ShardGroupInfo>& a,
                const std::vector<services::meta::ShardGroupInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ID != b[i].ID || a[i].StartTime != b[i].StartTime || a[i].EndTime != b[i].EndTime ||
        a[i].TruncatedAt != b[i].TruncatedAt || a[i].DeletedAt != b[i].DeletedAt ||
        a[i].Shards.size() != b[i].Shards.size()) {
      return false;
    }
    for (size_t k = 0; k < a[i].Shards.size(); ++k) {
      if (a[i].Shards[k].ID != b[i].Shards[k].ID) return false;
    }
  }
  return true;
}

// The databases a full restore brings in: all but the monitoring one, which
// the cluster keeps of its own.
std::vector<const services::meta::DatabaseInfo*> restoredDatabases(const meta::Data& data) {
  std::vector<const services::meta::DatabaseInfo*> out;
  for (const auto& db : data.Databases) {
    // The pointers refer into `data` and keep its order; they hold as long as `data` is neither
    // destroyed nor changed.
    if (db.Name != "_internal") out.push_back(&db);
  }
  return out;
}

}  // namespace

// Tells whether the cluster's metadata is what a full restore of this backup would have left.
// Databases and policies are compared in list order with their names, durations and groups, and
// one difference is enough for a no.
bool holdsBackup(const meta::Data& cluster, const meta::Data& backup) {
  auto c = restoredDatabases(cluster);
  auto b = restoredDatabases(backup);
  // A backup with nothing to bring in is not taken as held; otherwise it would match any cluster
  // without databases of its own.
  if (b.empty() || c.size() != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (c[i]->Name != b[i]->Name || c[i]->RetentionPolicies.size() != b[i]->RetentionPolicies.size()) return false;
    for (size_t r = 0; r < b[i]->RetentionPolicies.size(); ++r) {
      const auto& cp = c[i]->RetentionPolicies[r];
      const auto& bp = b[i]->RetentionPolicies[r];
      if (cp.Name != bp.Name || cp.Duration != bp.Duration || cp.ShardGroupDuration != bp.ShardGroupDuration ||
          !sameGroups(cp.ShardGroups, bp.ShardGroups)) {
        return false;
      }
    }
  }
  return true;
}

// Flushed each time, so a text such as "Copying data to ..." is on the screen while the slow step
// after it runs.
void Command::print(std::string_view text) { Stdout << text << std::flush; }

// Copies the flags into a CommandArgs and then runs Init and Do. The first word after the options
// becomes Dir, which is a manifest with -full and a directory without it.
Error Command::Run(const std::vector<std::string>& args) {
  flag::FlagSet flags("restore");
  std::string* db = flags.String("db", "", "Database to restore, if more than one in backup");
  std::string* rp = flags.String("rp", "", "Retention policy to restore, if more than one in backup");
  uint64_t* shard = flags.Uint("shard", 0, "Shard ID to restore");
  int64_t* newrf = flags.Int("newrf", 0, "New replication factor used during restore, capped to cluster size");
  std::string* newdb = flags.String("newdb", "", "Change database name when restoring, requires '-db'");
  std::string* newrp = flags.String("newrp", "", "Change retention policy name when restoring, requires '-rp'");
  bool* full = flags.Bool("full", false, "Perform a restore from a full backup");
  bool* list = flags.Bool("list", false, "List the contents of the backup");
  if (Error err = cli::parseOptions(flags, args, kUsage, Stdout, Stderr)) return err;

  CommandArgs a;
  a.Database = *db;
  a.RetentionPolicy = *rp;
  a.ShardID = *shard;
  a.NewReplicationFactor = *newrf;
  a.NewDatabase = *newdb;
  a.NewRetentionPolicy = *newrp;
  a.Full = *full;
  a.List = *list;
  if (!flags.Args().empty()) a.Dir = flags.Args().front();
  if (Error err = Init(std::move(a))) return err;
  return Do();
}

// Prepares a restore under the lock: takes the arguments, drops the state of an earlier run, loads
// the backup and fits the options to what it holds. `initialized` is set at the very end, after
// every check has passed.
Error Command::Init(CommandArgs args) {
  std::lock_guard lock(mu);
  if (inProgress) return errorf("restore already in progress");
  if (args.Dir.empty()) return errorf("manifest/directory is required");
  // A failed Init leaves nothing for Do to run on.
  initialized = false;
  ca = std::move(args);

  // A client that is already there is kept, so calling Init again does not build a new one.
  if (!client) client.emplace(c.NewControlClient(Stdout, Stderr));
  // What an earlier Init or Do left behind must go: countFile adds to these totals, and a full
  // manifest adds its entries to `shards`.
  fileCount = 0;
  totalSize = 0;
  progress.clear();
  manifest = backup_util::Manifest{};
  metaData = meta::Data{};
  shards.clear();
  shardMap.clear();
  if (Error err = loadManifest(ca.Dir)) return err;

  // A limited backup holds part of a cluster, so its own limits fill in or refuse the options. A
  // backup of db0 and rp1 restored with no options acts as -db db0 -rp rp1; asking for db1 fails.
  if (manifest.Limited) {
    if (!manifest.Database.empty()) {
      if (!ca.Database.empty() && ca.Database != manifest.Database)
        return errorf("database '{}' was not backed up in '{}'", ca.Database, ca.Dir);
      ca.Database = manifest.Database;
      if (!ca.RetentionPolicy.empty() && !manifest.Policy.empty() && ca.RetentionPolicy != manifest.Policy)
        return errorf("retention policy '{}'.'{}' was not backed up in '{}'", manifest.Database, ca.RetentionPolicy,
                      ca.Dir);
      // An empty policy of the manifest clears the option: the whole
      // database was backed up.
      ca.RetentionPolicy = manifest.Policy;
      if (ca.ShardID != 0 && manifest.ShardID != 0 && ca.ShardID != manifest.ShardID)
        return errorf("shard '{}' was not backed up in '{}'", ca.ShardID, ca.Dir);
      ca.ShardID = manifest.ShardID;
    } else if (ca.Database.empty() && metaData.Databases.size() == 1) {
      // The manifest names no database but the metadata has just one, so that one is meant. A
      // database given by the operator is left as it is.
      ca.Database = metaData.Databases.front().Name;
    }
  }
  initialized = true;
  return {};
}

// Adds one file to the totals, if statistics are wanted. An empty name is counted but not listed
// in `progress`: a metadata file of 100 bytes and shards of 300 and 500 give 3 files, 900 bytes
// and one listed name.
void Command::countFile(const std::string& name, int64_t size) {
  if (!ca.CollectStats) return;
  fileCount += 1;
  totalSize += size;
  if (!name.empty()) progress.push_back(name);
}

// Takes its argument by value because it is called with ca.Dir and overwrites ca.Dir below; a
// reference would change in the middle of the work.
Error Command::loadManifest(std::string arg) {
  if (!ca.Full) return loadIncremental(arg);

  print(fmt::format("Using manifest: {}\n", arg));
  // From here on ca.Dir is the directory and not the manifest, as the file names in the manifest
  // are joined to it.
  ca.Dir = parentDir(arg);
  auto text = file::ReadFile(arg);
  if (!text) return text.error();
  // Decoding checks the file names: none may reach outside the directory.
  auto decoded = backup_util::DecodeManifest(*text);
  if (!decoded) return decoded.error();
  manifest = std::move(*decoded);
  // Without a metadata file there is nothing to restore: going on would
  // import empty metadata as a full restore.
  if (manifest.Meta.FileName.empty()) return errorf("no backup found in '{}'", arg);
  auto bytes = file::ReadFile(file::Join(ca.Dir, manifest.Meta.FileName));
  if (!bytes) return bytes.error();
  if (Error err = metaData.UnmarshalBinary(*bytes)) return err;
  // Keyed by shard ID, so a later entry for the same shard replaces an earlier one.
  for (const backup_util::Entry& entry : manifest.Files) shards[entry.ShardID] = entry;
  countFile(manifest.Meta.FileName, manifest.Meta.Size);
  // Shard files are counted without a name, since restoreShard records each name once its data has
  // been sent.
  for (const backup_util::Entry& entry : manifest.Files) countFile("", entry.Size);
  return {};
}

Error Command::loadIncremental(std::string dir) {
  struct stat st {};
  // stat follows symbolic links, so a link to a backup directory is accepted.
  if (::stat(dir.c_str(), &st) != 0) return systemError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return errorf("argument must be a directory unless -full is specified");
  ca.Dir = dir;
  print(fmt::format("Using backup directory: {}\n", dir));

  auto loaded = backup_util::LoadIncremental(dir);
  if (!loaded) return loaded.error();
  // No manifest, or none naming a metadata file: stop here. Going on would
  // import empty metadata as a full restore, which on a cluster without
  // databases replaces every user and role with none.
  if (!loaded->meta || loaded->meta->FileName.empty()) {
    print(fmt::format("No manifest files found in: {}\n", dir));
    return errorf("no backup found in '{}'", dir);
  }
  countFile(loaded->meta->FileName, loaded->meta->Size);
  // Moved before the loop, which therefore reads the member and not the emptied `loaded->shards`.
  shards = std::move(loaded->shards);
  for (const auto& [id, entry] : shards) countFile("", entry.Size);
  print(fmt::format("Using meta backup: {}\n", loaded->meta->FileName));
  auto bytes = file::ReadFile(file::Join(dir, loaded->meta->FileName));
  if (!bytes) return bytes.error();
  return metaData.UnmarshalBinary(*bytes);
}

// Gives a copy taken under the lock, since Init rewrites the string. After a successful Init with
// -full it is the manifest's directory.
std::string Command::Dir() const {
  std::lock_guard lock(mu);
  return ca.Dir;
}

// Runs what Init has prepared. A listing shows the restricted metadata and returns before the
// cluster requests below. A restore imports the metadata, or skips that when the one shard asked
// for is already in the cluster, and then sends the shard data.
Error Command::Do() {
  if (Error err = begin()) return err;
  const Running running(*this, /*usesUpInit=*/false);
  auto start = std::chrono::steady_clock::now();

  if (ca.List) {
    auto restricted = meta::Restrict(&metaData, ca.Database, ca.RetentionPolicy, ca.ShardID);
    if (!restricted) return restricted.error();
    // Replaced as a whole, since the listings walk metaData and mostly do not check the options
    // again.
    metaData = std::move(*restricted);
    return show();
  }

  bool skipMeta = false;
  // With a new database or policy name the shard is wanted as a copy under
  // that name, never written over the cluster's own shard.
  if (ca.ShardID != 0 && ca.NewDatabase.empty() && ca.NewRetentionPolicy.empty()) {
    // The cluster's present metadata decides whether the shard is already there; if so its data is
    // replaced in place and nothing is imported.
    auto snapshot = client->GetSnapshot();
    if (snapshot.err) return snapshot.err;
    meta::Data cluster;
    if (Error err = cluster.UnmarshalBinary(snapshot.bytes)) return err;
    if (sameShard(cluster, metaData, ca.ShardID)) {
      print("Skipping meta restore for single, existing shard\n");
      // The shard stands for itself, so restoreShards handles it like any other pair.
      shardMap = {{ca.ShardID, ca.ShardID}};
      // Owners and host addresses must be the cluster's present ones; the backup may name nodes
      // that have since moved or gone.
      metaData = std::move(cluster);
      skipMeta = true;
    }
  }
  if (!skipMeta) {
    if (Error err = restoreMeta()) return err;
  }
  auto total = restoreShards();
  if (!total) return total.error();
  print(fmt::format("Restored from {} in {}, transferred {} bytes\n", ca.Dir,
                    timeutil::formatDuration(elapsedSince(start)), *total));
  return {};
}

// Sends the backup's metadata with the options to the meta node, which answers with the cluster's
// metadata after the import. Comparing the two gives shardMap.
Error Command::restoreMeta() {
  print("Restoring meta data... ");
  auto start = std::chrono::steady_clock::now();
  auto bytes = metaData.MarshalBinary();
  if (!bytes) return bytes.error();
  meta::control::RestoreMetaOptions options;
  options.Data = std::move(*bytes);
  options.Database = ca.Database;
  options.RetentionPolicy = ca.RetentionPolicy;
  options.ShardID = ca.ShardID;
  options.NewDatabase = ca.NewDatabase;
  options.NewRetentionPolicy = ca.NewRetentionPolicy;
  options.NewReplicationFactor = ca.NewReplicationFactor;
  auto answer = client->RestoreMeta(options);
  // A refusal is not yet the end: if an earlier attempt already made this import, the cluster's
  // snapshot takes the place of the answer.
  if (answer.err) {
    auto applied = importApplied(answer.err, options);
    if (!applied) {
      print("Error.\n");
      return answer.err;
    }
    answer.bytes = std::move(*applied);
  }
  meta::Data cluster;
  if (Error err = cluster.UnmarshalBinary(answer.bytes)) return err;
  // A single shard needs its own mapping, as the imported group holds that shard alone and would
  // differ in size from the backup's full group.
  if (ca.ShardID != 0) {
    shardMap = mapOneShard(metaData, cluster, options);
  } else {
    shardMap = mapShardIDs(metaData, cluster, options);
  }
  // Comes after the mapping, which needs both sides. restoreShards then finds the cluster's nodes
  // and owners here.
  metaData = std::move(cluster);
  print(fmt::format("Done. Restored in {}, {} shards mapped\n", timeutil::formatDuration(elapsedSince(start)),
                    shardMap.size()));
  return {};
}

// Lets a full restore that broke off after the import be run again. Gives the cluster's metadata
// if it matches the backup, and nothing in any other case, so the caller then reports the original
// refusal.
std::optional<std::string> Command::importApplied(const Error& refused,
                                                  const meta::control::RestoreMetaOptions& options) {
  // Only a full restore is recognisable by its result: an import under new
  // IDs looks like any other database of the same shape.
  if (!options.Database.empty() || options.ShardID != 0 ||
      refused.text().find("cannot restore into non-empty cluster") == std::string_view::npos) {
    // The refusal is recognised by its wording, so the text searched for must stay in step with
    // the meta node's message.
    return std::nullopt;
  }
  auto snapshot = client->GetSnapshot();
  if (snapshot.err) return std::nullopt;
  meta::Data cluster;
  // The order counts: holdsBackup looks at `cluster` once it has been decoded without error.
  if (cluster.UnmarshalBinary(snapshot.bytes) || !holdsBackup(cluster, metaData)) return std::nullopt;
  Stderr << "The cluster already holds this backup's metadata, imported by an earlier attempt; going on with the "
            "shards.\n"
         << std::flush;
  return std::move(snapshot.bytes);
}

// Sends the data of each mapped shard and gives the bytes sent, counted once per owner. Shards
// without usable data are skipped with a message, while a failed transfer ends the run.
Result<int64_t> Command::restoreShards() {
  std::map<uint64_t, std::string> hosts;
  // Taken from metaData, which by now is the cluster's, so owner IDs lead to the cluster's own
  // hosts.
  for (const meta::NodeInfo& node : metaData.DataNodes) hosts[node.ID] = node.TCPHost;

  int64_t total = 0;
  // In ascending backed-up ID, so that runs are reproducible.
  for (const auto& [backupID, clusterID] : shardMap) {
    auto found = shards.find(backupID);
    // A negative size is no more data than 0, and must not become a huge
    // unsigned length.
    if (found == shards.end() || found->second.Size <= 0) {
      // Not a failure: the shard was in the metadata, but the backup has no data to send for it.
      print(fmt::format("Skipping shard {}: no shard data\n", backupID));
      continue;
    }
    const backup_util::Entry& entry = found->second;
    // restoreShard passes each file through a gzip reader, so a name without that ending is passed
    // over before anything is opened.
    if (!endsWith(entry.FileName, ".gz")) {
      print(fmt::format("Skipping invalid shard data filename: {}\n", strconv::quote(entry.FileName)));
      continue;
    }
    // Asked between shards, so a shard whose transfer has begun is finished or fails on its own.
    if (cancelled()) return fail(errorf("restore aborted by user"));
    if (Error err = restoreShard(backupID, clusterID, entry, hosts, total)) return fail(err);
  }
  return total;
}

// Sends one archive to each owner of the cluster shard in turn and stops at the first failure.
// Owners served before that keep their data, and `total` has counted them.
Error Command::restoreShard(uint64_t backupID, uint64_t clusterID, const backup_util::Entry& entry,
                            const std::map<uint64_t, std::string>& hosts, int64_t& total) {
  print(fmt::format("Restoring db {}, rp {}, shard {} to shard {}...\n", entry.Database, entry.Policy, backupID,
                    clusterID));
  // Looked up by the cluster's ID, as metaData no longer describes the backup.
  auto location = metaData.ShardLocation(clusterID);
  if (!location) return location.error();
  // These are the names in the cluster, which differ from entry.Database and entry.Policy after a
  // renaming restore. They refer into `location`, which must outlive them.
  const std::string& db = location->Database.Name;
  const std::string& rp = location->RetentionPolicy.Name;

  auto start = std::chrono::steady_clock::now();
  auto archive = Archive::open(file::Join(ca.Dir, entry.FileName));
  if (!archive) {
    print("Error.\n");
    return errorf("failed to open file: {}", archive.error());
  }
  const auto& owners = location->Shard.Owners;
  for (const auto& owner : owners) {
    if (Error err = archive->rewind()) return err;
    auto host = hosts.find(owner.NodeID);
    const std::string addr = host == hosts.end() ? "" : host->second;
    print(fmt::format("Copying data to {}... ", addr));
    // A new source and reader for each owner, because decompression has to begin at the head of
    // the file. The source is declared first and so outlives the reader that draws on it.
    stream::FdSource file = archive->source();
    auto decompressor = pgzip::Reader::open(file);
    if (!decompressor) {
      print("Error.\n");
      return decompressor.error();
    }
    // The length sent is the size recorded in the manifest. restoreShards has already skipped
    // sizes of 0 and below, so the cast cannot turn a negative one into a huge length.
    Error err = client->RestoreShard(addr, db, rp, clusterID, static_cast<uint64_t>(entry.Size), **decompressor);
    // The reader is released before the archive is closed or rewound, so it no longer uses the
    // descriptor by then.
    decompressor->reset();
    if (err) {
      print("Error.\n");
      if (Error closing = archive->close()) return closing;
      return errorf("error restore shard {} from {} to {}: {}\n", backupID, ca.Dir, addr, err);
    }
    // Counted per owner: an entry of 100 bytes with 2 owners adds 200, the same product as in the
    // closing message.
    total += entry.Size;
  }
  // Closed by hand so that a failure is reported; the destructor would drop it.
  if (Error err = archive->close()) {
    print("Error.\n");
    return err;
  }
  // Recorded once per shard, after every owner has been served, so a name in the progress list
  // stands for a finished file.
  if (ca.CollectStats) record(entry.FileName);
  print(fmt::format("Done. Restored shard {} into shard {} in {}, {} bytes transferred\n", backupID, clusterID,
                    timeutil::formatDuration(elapsedSince(start)),
                    entry.Size * static_cast<int64_t>(owners.size())));
  return {};
}

}  // namespace korvand::cmd::korvand_ctl::restore
