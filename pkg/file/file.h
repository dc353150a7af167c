// Small file operations: making directory entries durable (after a file is
// created or renamed, its name survives a crash only once the directory that
// holds it has been flushed; SyncDir does that) and reading a whole file. Safe from any thread; the fault seam is
// process-wide and meant for tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "pkg/errors/errors.h"

namespace korvand::file {

// Opens `dirName` read-only, flushes it to stable storage and closes it,
// returning the close's error. A flush refused with EINVAL counts as
// success: some file systems cannot flush a directory and say so that way.
Error SyncDir(const std::string& dirName);

// Creates the directory `dir` and every missing parent with mode 0700 (as
// the umask allows), like "mkdir -p -m 0700"; an existing directory is
// left as it is.
Error MakePrivateDir(const std::string& dir);

// The whole contents of the file at `path`, or nullopt when there is no
// such file. Other failures name the operation and the path.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// The whole contents of the file at `path`; a missing file is the error
// "open <path>: No such file or directory", like any other failure.
Result<std::string> ReadFile(const std::string& path);

// An exclusive lock on a directory, held through a lock file in it with
// flock(2) for as long as the object lives (and released by the system
// when the process ends, however it ends). The file holds the holder's PID,
// so that a second process can say who has the directory.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  // Takes the lock on `dir` through "<dir>/<name>" without waiting: when
  // another process holds it, fails naming the directory and that
  // process's PID.
  static Result<DirectoryLock> take(const std::string& dir, const std::string& name);
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  ~DirectoryLock();
  bool held() const { return fd_ >= 0; }

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// ---- fault seam for tests ----

// Consulted before the flush of SyncDir with the directory name. A non-zero
// errno fails the flush as if the system had returned it; 0 lets it run.
using SyncDirFault = std::function<int(const std::string& dirName)>;

// Installs `fault` for its lifetime; the previous one comes back after it.
class ScopedSyncDirFault {
 public:
  explicit ScopedSyncDirFault(SyncDirFault fault);
  ~ScopedSyncDirFault();
  ScopedSyncDirFault(const ScopedSyncDirFault&) = delete;
  ScopedSyncDirFault& operator=(const ScopedSyncDirFault&) = delete;

 private:
  SyncDirFault previous_;
};

}  // namespace korvand::file
