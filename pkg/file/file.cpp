#include "pkg/file/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace korvand::file {
namespace {

std::mutex faultMu;  // guards fault
SyncDirFault fault;

int injectedSyncFault(const std::string& dirName) {
  std::lock_guard lock(faultMu);
  return fault ? fault(dirName) : 0;
}

Error sysError(std::string_view op, const std::string& path, int errnum) {
  return errorf("{} {}: {}", op, path, std::strerror(errnum));
}

int flush(int fd, const std::string& dirName) {
  if (int e = injectedSyncFault(dirName)) return e;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

Error SyncDir(const std::string& dirName) {
  int fd;
  do {
    fd = ::open(dirName.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sysError("open", dirName, errno);
  if (int e = flush(fd, dirName); e != 0 && e != EINVAL) {
    ::close(fd);
    return sysError("sync", dirName, e);
  }
  // close is not repeated after EINTR: on Linux the descriptor is gone then.
  if (::close(fd) != 0 && errno != EINTR) return sysError("close", dirName, errno);
  return {};
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOENT) return std::optional<std::string>();
  if (fd < 0) return fail(sysError("open", path, errno));
  std::string contents;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = sysError("read", path, errno);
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
  if (!*contents) return fail(sysError("open", path, ENOENT));
  return std::move(**contents);
}

ScopedSyncDirFault::ScopedSyncDirFault(SyncDirFault next) {
  std::lock_guard lock(faultMu);
  previous_ = std::exchange(fault, std::move(next));
}

ScopedSyncDirFault::~ScopedSyncDirFault() {
  std::lock_guard lock(faultMu);
  fault = std::move(previous_);
}

}  // namespace korvand::file
