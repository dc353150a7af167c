// The temporary files that a backup run leaves behind when it is killed or
// fails: a shard archive being written ("<base>.s<id>.tar.gz.tmp") and a
// manifest being replaced ("<base>.manifest.tmp"). A later run of the same
// directory removes them. A run marks the archive it is writing as in use,
// so that another run of the same directory at the same time leaves it be.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace korvand::cmd::backup_util {

// Whether `name` is a temporary file of a backup run's own naming.
bool IsLeftover(std::string_view name);

// A shared lock on a temporary file for as long as it is held. Moving it
// moves the lock; destroying it releases it.
class InUse {
 public:
  static Result<InUse> mark(const std::string& path);
  InUse(InUse&& other) noexcept;
  InUse& operator=(InUse&&) = delete;
  ~InUse();

 private:
  explicit InUse(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct Removed {
  std::string name;
  Error err;  // none: removed
};

// Removes the leftovers in `dir` that no run holds in use, and says which
// it tried. A directory that cannot be listed has none.
std::vector<Removed> RemoveLeftovers(const std::string& dir);

}  // namespace korvand::cmd::backup_util
