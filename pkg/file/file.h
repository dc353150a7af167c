// Small file operations: reading a whole file and locking a directory. The
// durable operations (and the seam tests use to fail them or to cut the
// power) are in durable.h. Safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/file/durable.h"

namespace korvand::file {

// `name` inside `dir`: "dir/name", without doubling a slash that ends `dir`;
// `name` alone when `dir` is empty.
std::string Join(std::string_view dir, std::string_view name);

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

}  // namespace korvand::file
