/*
 * Reads whole files and takes a directory lock with plain system calls, repeating open, read and
 * flock when a signal interrupts them. ReadFile goes through ReadFileIfExists and turns an empty
 * optional back into an error, so both share one read loop. A DirectoryLock owns the descriptor
 * that carries the flock: moves leave -1 behind, and closing the descriptor is what lets the lock
 * go.
 */
#include "pkg/file/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace korvand::file {

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  return out.append(name);
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOENT) return std::optional<std::string>();
  if (fd < 0) return fail(SystemError("open", path, errno));
  std::string contents;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = SystemError("read", path, errno);
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    contents.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(contents));
}

Result<std::string> ReadFile(const std::string& path) {
  auto contents = ReadFileIfExists(path);
  if (!contents) return fail(contents.error());
  // Absence arrives as success with an empty optional and errno may have changed since, so ENOENT
  // is given outright.
  if (!*contents) return fail(SystemError("open", path, ENOENT));
  return std::move(**contents);
}

Result<DirectoryLock> DirectoryLock::take(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  int fd;
  do {
    // Opened without O_TRUNC: a process that then fails to get the lock must leave the holder's
    // PID readable.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(SystemError("open", path, errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Kept before pread and close, which may overwrite errno.
    int e = errno;
    std::string holder;
    if (e == EWOULDBLOCK) {
      // "4711\n" becomes "4711"; a file still empty, as between the holder's flock and its write,
      // is reported as "unknown".
      char buf[32];
      ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      if (n > 0) holder.assign(buf, static_cast<size_t>(n));
      while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    }
    ::close(fd);
    if (e != EWOULDBLOCK) return fail(SystemError("lock", path, e));
    return fail(errorf("{} is in use by another process (pid {}), which holds {}: stop it first, or give this one "
                       "another directory",
                       dir, holder.empty() ? "unknown" : holder, path));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    Error err = SystemError("write", path, errno);
    ::close(fd);
    return fail(err);
  }
  return DirectoryLock(fd);
}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given up before the other's is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvand::file
