// Merging the manifests of a backup directory, for incremental backups and
// for restores: the newest metadata file and, per shard, the newest archive
// that is still on disk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "cmd/korvand/backup_util/manifest.h"
#include "pkg/errors/errors.h"

namespace korvand::cmd::backup_util {

struct Incremental {
  // The metadata file to use: present whenever the directory holds a
  // manifest, with an empty file name when none of them names one.
  std::optional<MetaEntry> meta;
  // Shard ID to the usable entry with the largest LastModified; of equal
  // ones, that of the newer manifest.
  std::map<uint64_t, Entry> shards;
};

// Reads every "*.manifest" file of `dir`, newest base name first, matching
// the pattern against the file names only: characters of the directory's
// own name carry no pattern meaning. A missing or unreadable directory
// holds no manifest. Subdirectories are skipped, and so are entries whose
// archive no longer exists. Fails at the first manifest that cannot be
// examined or opened (the file system's error) or read (DecodeManifest).
Result<Incremental> LoadIncremental(const std::string& dir);

}  // namespace korvand::cmd::backup_util
