// Durable files. `replace` gives a file new contents so that a crash at any
// moment leaves either the old contents or the new ones, never a mix: it
// writes a temporary file beside the target, syncs it, renames it over the
// target and syncs the directory. `writeFile` and `syncDirectory` are its
// steps, for writers that rename a whole directory into place instead.
// Every system call's result is checked; calls interrupted by a signal are
// repeated. Safe from any thread; the fault seam is process-wide.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"

namespace korvand::atomicfile {

// Writes `bytes` to a new file at `path` (truncating one that exists),
// syncs it and closes it. Created with `mode` (subject to the umask).
Error writeFile(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Syncs the directory `dir`, making the names created in it durable.
Error syncDirectory(const std::string& dir);

// Replaces `path` durably with `bytes` through "<path>.tmp". On failure the
// temporary file is removed and `path` keeps its old contents.
Error replace(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// A file written piece by piece, for contents too large to hold whole:
// created (truncating one that exists) with a mode, written, synced and
// closed, each step under the same fault seam as writeFile. The destructor
// closes a file that was not closed, without syncing it.
class StreamFile {
 public:
  static Result<StreamFile> create(const std::string& path, mode_t mode = 0600);
  StreamFile(StreamFile&& other) noexcept;
  StreamFile& operator=(StreamFile&& other) noexcept;
  ~StreamFile();

  // All of `bytes`, or the error of the write that failed.
  Error write(std::string_view bytes);
  Error sync();
  // Closing twice is an error of its own ("close <path>: file already closed").
  Error close();
  const std::string& path() const { return path_; }

 private:
  StreamFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// Renames `from` to `to` (replacing it); durable once the directory is synced.
Error rename(const std::string& from, const std::string& to);

// ---- fault seam for tests ----

enum class Step { Open, Write, Sync, Close, Rename, SyncDirectory };

// Consulted before every system call with the step and the path it acts
// on. A non-zero errno fails that call as if the system had returned it
// (EINTR makes it be tried again); 0 lets it run.
using FaultHook = std::function<int(Step step, const std::string& path)>;

// Installs `hook` for its lifetime; the previous hook comes back after it.
class ScopedFault {
 public:
  explicit ScopedFault(FaultHook hook);
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

 private:
  FaultHook previous_;
};

}  // namespace korvand::atomicfile
