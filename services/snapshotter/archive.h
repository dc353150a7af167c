// The shard archive of an upload, rewritten under the names the data node
// files it under, into an anonymous temporary file that disappears with it.
// Internal to the snapshot client.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::services::snapshotter {

class RenamedArchive {
 public:
  explicit RenamedArchive(std::FILE* file) : file_(file, &std::fclose) {}
  // Hands the whole archive, from its start, to `write` in pieces.
  Error copyTo(const std::function<Error(std::string_view)>& write) const;

 private:
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
};

// Reads the tar archive `in` to its end and writes each entry, header
// otherwise unchanged, as "<database>/<policy>/<newShardID>/<rest>" with the
// name cleaned; an empty database or policy is taken from the first entry's
// name ("<database>/<policy>/<shard>/<rest>"). Fails on an entry of fewer
// than four name parts, on an entry whose new name would leave the shard's
// directory, and on any read or write error; nothing of a failed rewrite
// remains.
Result<RenamedArchive> renameShardArchive(std::istream& in, uint64_t newShardID, std::string database,
                                          std::string policy);

}  // namespace korvand::services::snapshotter
