#include "pkg/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace korvand::atomicfile {
namespace {

std::mutex hookMu;  // guards hook
FaultHook hook;

// The errno the test seam injects for this call, or 0.
int injected(Step step, const std::string& path) {
  std::lock_guard lock(hookMu);
  return hook ? hook(step, path) : 0;
}

// Runs `call` (which returns -1 with errno set on failure) until it is not
// interrupted, after consulting the seam.
template <typename Call>
auto retrying(Step step, const std::string& path, Call call) -> decltype(call()) {
  for (;;) {
    if (int e = injected(step, path)) {
      errno = e;
    } else {
      auto rc = call();
      if (rc >= 0) return rc;
    }
    if (errno != EINTR) return -1;
  }
}

Error sysError(std::string_view what, const std::string& path) {
  return errorf("{} {}: {}", what, path, std::strerror(errno));
}

// close is not repeated after EINTR: on Linux the descriptor is gone then.
Error closeFile(int fd, const std::string& path) {
  int e = injected(Step::Close, path);
  int rc = ::close(fd);
  if (e) rc = -1, errno = e;
  if (rc != 0 && errno != EINTR) return sysError("close", path);
  return {};
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Error writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = retrying(Step::Open, path,
                    [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode); });
  if (fd < 0) return sysError("create", path);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = retrying(Step::Write, path, [&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    if (n < 0) {
      Error err = sysError("write", path);
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (retrying(Step::Sync, path, [&] { return ::fsync(fd); }) != 0) {
    Error err = sysError("sync", path);
    ::close(fd);
    return err;
  }
  return closeFile(fd, path);
}

Error syncDirectory(const std::string& dir) {
  int fd = retrying(Step::SyncDirectory, dir, [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return sysError("open", dir);
  if (retrying(Step::SyncDirectory, dir, [&] { return ::fsync(fd); }) != 0) {
    Error err = sysError("sync", dir);
    ::close(fd);
    return err;
  }
  return closeFile(fd, dir);
}

Error replace(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp = path + ".tmp";
  Error err = writeFile(tmp, bytes, mode);
  if (!err && retrying(Step::Rename, tmp, [&] { return ::rename(tmp.c_str(), path.c_str()); }) != 0)
    err = sysError("rename", tmp);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Renamed: the new contents are in place, and durable once the directory is.
  return syncDirectory(parentOf(path));
}

Result<StreamFile> StreamFile::create(const std::string& path, mode_t mode) {
  int fd = retrying(Step::Open, path,
                    [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode); });
  if (fd < 0) return fail(sysError("create", path));
  return StreamFile(path, fd);
}

StreamFile::StreamFile(StreamFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

StreamFile& StreamFile::operator=(StreamFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StreamFile::~StreamFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error StreamFile::write(std::string_view bytes) {
  if (fd_ < 0) return errorf("write {}: file already closed", path_);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = retrying(Step::Write, path_, [&] { return ::write(fd_, bytes.data() + done, bytes.size() - done); });
    if (n < 0) return sysError("write", path_);
    done += static_cast<size_t>(n);
  }
  return {};
}

Error StreamFile::sync() {
  if (fd_ < 0) return errorf("sync {}: file already closed", path_);
  if (retrying(Step::Sync, path_, [&] { return ::fsync(fd_); }) != 0) return sysError("sync", path_);
  return {};
}

Error StreamFile::close() {
  if (fd_ < 0) return errorf("close {}: file already closed", path_);
  return closeFile(std::exchange(fd_, -1), path_);
}

Error rename(const std::string& from, const std::string& to) {
  if (retrying(Step::Rename, from, [&] { return ::rename(from.c_str(), to.c_str()); }) != 0)
    return sysError("rename", from);
  return {};
}

ScopedFault::ScopedFault(FaultHook next) {
  std::lock_guard lock(hookMu);
  previous_ = std::exchange(hook, std::move(next));
}

ScopedFault::~ScopedFault() {
  std::lock_guard lock(hookMu);
  hook = std::move(previous_);
}

}  // namespace korvand::atomicfile
