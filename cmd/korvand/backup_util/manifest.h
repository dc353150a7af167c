// The manifest of one backup run: which metadata file and which shard
// archives it wrote. Manifests are JSON files in the backup directory,
// indented for people to read; readers merge every manifest of a directory
// (LoadIncremental in incremental.h). Plain values: copy them freely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace korvand::cmd::backup_util {

// The run's metadata file.
struct MetaEntry {
  std::string FileName;  // relative to the backup directory
  int64_t Size = 0;      // bytes in the file

  bool operator==(const MetaEntry&) const = default;
};

// One shard archive.
struct Entry {
  std::string Database;  // the shard's database at backup time
  std::string Policy;    // its retention policy
  uint64_t ShardID = 0;  // its ID at backup time
  std::string FileName;  // relative to the backup directory
  // Bytes of the archive as the data node sent it, before compression; 0
  // when the data node had no data for the shard.
  int64_t Size = 0;
  // The shard's last-modified time on the data node, in Unix nanoseconds
  // as WrappingUnixNanos gives them.
  int64_t LastModified = 0;

  // The entry's size, 0 for no entry.
  static int64_t SizeOrZero(const Entry* entry) { return entry == nullptr ? 0 : entry->Size; }

  bool operator==(const Entry&) const = default;
};

struct Manifest {
  MetaEntry Meta;
  bool Limited = false;       // limited to a database, retention policy or shard
  std::vector<Entry> Files;   // in the order written
  std::string Database;       // what the run was limited to, when it was
  std::string Policy;
  uint64_t ShardID = 0;

  // The bytes the run transferred: the metadata file and every archive
  // before compression. The second form gives 0 for no manifest.
  int64_t Size() const;
  static int64_t Size(const Manifest* manifest) { return manifest == nullptr ? 0 : manifest->Size(); }

  // The manifest file's JSON: keys in declaration order, the limits left
  // out when unset, no files written as null, two spaces a level, no
  // newline at the end.
  std::string ToJSON() const;

  // Writes the manifest to `path`, replacing any file there with mode 0600
  // through "<path>.tmp", synced and renamed, so that a crash leaves the
  // old manifest or the new one, never a part. Fails with "create
  // manifest: %v" when it cannot be encoded, else with the file system's
  // error.
  Error Save(const std::string& path) const;

  bool operator==(const Manifest&) const = default;
};

// The manifest in `text`: its first JSON value, matched to the fields
// without regard to case, unknown keys ignored and missing ones left zero.
// Fails with "read manifest: %v" when that is not a manifest, and as
// CheckFileNames does.
Result<Manifest> DecodeManifest(std::string_view text);

// Refuses a manifest whose metadata or shard file name could reach outside
// its directory: one containing "/", ".." or a NUL byte fails with "read
// manifest: invalid file name %q". Every reader of a decoded manifest
// relies on it before it opens a file the manifest names.
Error CheckFileNames(const Manifest& manifest);

}  // namespace korvand::cmd::backup_util
