#include "tsdb/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace korvand::tsdb {

namespace {

// The installed hook; the flag keeps the common path free of the lock.
std::mutex faultMutex;  // guards faultHook
FileFaultHook faultHook;
std::atomic<bool> faultInstalled{false};

// The errno a hook asks for at this step, or 0; `bytes` may be lowered.
int injectedFault(FileStep step, const std::string& path, std::size_t& bytes) {
  if (!faultInstalled.load(std::memory_order_acquire)) return 0;
  FileFaultHook hook;
  {
    std::lock_guard lock(faultMutex);
    hook = faultHook;
  }
  return hook ? hook(step, path, bytes) : 0;
}

int injectedFault(FileStep step, const std::string& path) {
  std::size_t unused = 0;
  return injectedFault(step, path, unused);
}

}  // namespace

ScopedFileFault::ScopedFileFault(FileFaultHook hook) {
  std::lock_guard lock(faultMutex);
  previous_ = std::exchange(faultHook, std::move(hook));
  faultInstalled.store(static_cast<bool>(faultHook), std::memory_order_release);
}

ScopedFileFault::~ScopedFileFault() {
  std::lock_guard lock(faultMutex);
  faultHook = std::move(previous_);
  faultInstalled.store(static_cast<bool>(faultHook), std::memory_order_release);
}

Error fileError(std::string_view op, const std::string& path) {
  return errorf("{} {}: {}", op, path, std::strerror(errno));
}

Error writeAllAt(int fd, std::string_view bytes, int64_t offset, const std::string& path, std::size_t* written) {
  std::size_t done = 0;
  if (written != nullptr) *written = 0;
  while (done < bytes.size()) {
    std::size_t allowed = bytes.size() - done;
    const int fault = injectedFault(FileStep::Write, path, allowed);
    allowed = std::min(allowed, bytes.size() - done);
    ssize_t n = 0;
    if (fault == 0 || allowed < bytes.size() - done) {
      n = allowed == 0 ? 0 : ::pwrite(fd, bytes.data() + done, allowed, offset + static_cast<int64_t>(done));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) done += static_cast<std::size_t>(n);
    if (written != nullptr) *written = done;
    if (n < 0 || fault != 0) {
      if (fault != 0) errno = fault;
      return fileError("write", path);
    }
  }
  return {};
}

Error truncateFile(int fd, int64_t size, const std::string& path) {
  if (int fault = injectedFault(FileStep::Truncate, path)) {
    errno = fault;
    return fileError("truncate", path);
  }
  if (::ftruncate(fd, size) != 0) return fileError("truncate", path);
  return {};
}

Error syncFile(int fd, const std::string& path) {
  if (int fault = injectedFault(FileStep::Sync, path)) {
    errno = fault;
    return fileError("sync", path);
  }
  if (::fsync(fd) != 0) return fileError("sync", path);
  return {};
}

Error renameFile(const std::string& from, const std::string& to) {
  if (int fault = injectedFault(FileStep::Rename, from)) {
    errno = fault;
    return fileError("rename", from);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return fileError("rename", from);
  return {};
}

Error syncDirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (int fault = injectedFault(FileStep::SyncDirectory, dir)) {
    errno = fault;
    return fileError("sync", dir);
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileError("open", dir);
  Error err;
  if (::fsync(fd) != 0) err = fileError("sync", dir);
  ::close(fd);
  return err;
}

}  // namespace korvand::tsdb
