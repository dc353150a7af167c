// The few file operations the series files need, with errors that name the
// operation, the path and the system's reason. Writes, truncations, syncs
// and renames pass through a process-wide fault seam, so that tests can
// make any of them fail as the system would (ENOSPC, EIO) at a chosen path.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::tsdb {

// "op path: reason" for the current errno.
Error fileError(std::string_view op, const std::string& path);
// Writes all of `bytes` at `offset`, retrying short writes. On failure
// `*written` (when given) holds how many bytes did reach the file.
Error writeAllAt(int fd, std::string_view bytes, int64_t offset, const std::string& path,
                 std::size_t* written = nullptr);
Error truncateFile(int fd, int64_t size, const std::string& path);
Error syncFile(int fd, const std::string& path);
Error renameFile(const std::string& from, const std::string& to);
// Makes a rename or creation inside the directory of `path` durable.
Error syncDirectoryOf(const std::string& path);

// ---- fault seam for tests ----

enum class FileStep { Write, Truncate, Sync, Rename, SyncDirectory };

// Consulted before each of those system calls with the path it acts on
// (the source path of a rename, the directory for SyncDirectory). A
// non-zero errno fails the call as if the system had returned it. For
// Write, lowering `bytes` below the size asked lets that many bytes reach
// the file before the failure: a short write.
using FileFaultHook = std::function<int(FileStep step, const std::string& path, std::size_t& bytes)>;

// Installs `hook` for its lifetime; the previous hook comes back after it.
class ScopedFileFault {
 public:
  explicit ScopedFileFault(FileFaultHook hook);
  ~ScopedFileFault();
  ScopedFileFault(const ScopedFileFault&) = delete;
  ScopedFileFault& operator=(const ScopedFileFault&) = delete;

 private:
  FileFaultHook previous_;
};

}  // namespace korvand::tsdb
