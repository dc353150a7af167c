/*
 * Wraps POSIX file calls so that failures come back as an Error naming the operation and the path.
 * Steps that can simply be repeated go through `retrying`, which asks the installed hook before
 * each attempt; WriteAt and Close ask it themselves because they treat partial progress and EINTR
 * differently. The larger operations are built from the smaller ones, and their order matters:
 * contents are synced before a rename, and the directory after it. The hook and its flag are
 * process-wide state.
 */
#include "pkg/file/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

namespace korvand::file {
namespace {

// The installed hook; the flag keeps the common path free of the lock.
std::mutex hookMu;  // guards hook
Hook hook;
std::atomic<bool> hookInstalled{false};

// The hook is copied under the lock and called after its release, so a hook that itself calls
// these functions does not deadlock. It may therefore run on several threads at once, and a copy
// may still be running when its ScopedFault ends.
int injected(Step step, const std::string& path, std::size_t& bytes) {
  if (!hookInstalled.load(std::memory_order_acquire)) return 0;
  Hook h;
  {
    std::lock_guard lock(hookMu);
    h = hook;
  }
  return h ? h(step, path, bytes) : 0;
}

int injected(Step step, const std::string& path) {
  std::size_t unused = 0;
  return injected(step, path, unused);
}

// Runs `call` (which returns -1 with errno set on failure) until it is not
// interrupted, after consulting the seam each time. Returns the call's
// result, or -1 with the errno in `*err`.
template <typename Call>
auto retrying(Step step, const std::string& path, int* err, Call call) -> decltype(call()) {
  for (;;) {
    // A non-zero answer skips the system call, so an injected failure changes nothing on disk; an
    // injected EINTR asks the hook again.
    int e = injected(step, path);
    if (e == 0) {
      auto rc = call();
      if (rc >= 0) return rc;
      e = errno;
    }
    if (e != EINTR) {
      *err = e;
      return -1;
    }
  }
}

Error syncWith(int fd, const std::string& path, bool dataOnly) {
  int e = 0;
  if (retrying(Step::Sync, path, &e, [&] { return dataOnly ? ::fdatasync(fd) : ::fsync(fd); }) != 0)
    return SystemError("sync", path, e);
  // Announced only after the flush succeeded, since a simulated power cut keeps what was
  // announced.
  NoteDurable(path);
  return {};
}

}  // namespace

Error SystemError(std::string_view op, const std::string& path, int errnum) {
  std::string text = errorf("{} {}: {}", op, path, std::strerror(errnum)).str();
  if (errnum == ENOSPC || errnum == EDQUOT) return Error::tagged(ErrNoSpace, std::move(text));
  return Error::message(std::move(text));
}

ScopedFault::ScopedFault(Hook next) {
  std::lock_guard lock(hookMu);
  // Each fault holds the hook it displaced, so nested ones must end in reverse order of their
  // creation.
  previous_ = std::exchange(hook, std::move(next));
  hookInstalled.store(static_cast<bool>(hook), std::memory_order_release);
}

ScopedFault::~ScopedFault() {
  std::lock_guard lock(hookMu);
  hook = std::move(previous_);
  // The flag follows the restored hook: it stays true while an outer fault is still in place.
  hookInstalled.store(static_cast<bool>(hook), std::memory_order_release);
}

int Consult(Step step, const std::string& path) { return injected(step, path); }

void NoteDurable(const std::string& path) { (void)injected(Step::Durable, path); }

Result<int> Open(const std::string& path, int flags, mode_t mode, std::string_view op) {
  int e = 0;
  int fd = retrying(Step::Open, path, &e, [&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) {
    if (op.empty()) op = (flags & O_CREAT) ? "create" : "open";
    Error err = SystemError(op, path, e);
    // Retagging keeps the text and adds the ErrCreate identity. Want of space is left out, so a
    // full disk is reported as ErrNoSpace and not as ErrCreate.
    if ((flags & O_CREAT) && !err.is(ErrNoSpace)) return fail(Error::tagged(ErrCreate, err.str()));
    return fail(err);
  }
  return fd;
}

// Loops until `done` covers all bytes, updating `*written` each round so that it is right on every
// return. With 10 bytes, a hook that lowers the size to 4 and answers ENOSPC gets 4 bytes written,
// `*written` 4, and then the error.
Error WriteAt(int fd, std::string_view bytes, int64_t offset, const std::string& path, std::size_t* written) {
  std::size_t done = 0;
  if (written != nullptr) *written = 0;
  while (done < bytes.size()) {
    std::size_t allowed = bytes.size() - done;
    int e = injected(Step::Write, path, allowed);
    // A hook may only lower the size; a larger one would read past the end of `bytes`.
    allowed = std::min(allowed, bytes.size() - done);
    ssize_t n = 0;
    // An injected error with the size left unchanged writes nothing at all.
    if (e == 0 || allowed < bytes.size() - done) {
      if (allowed > 0) {
        n = offset == kAtPosition ? ::write(fd, bytes.data() + done, allowed)
                                  : ::pwrite(fd, bytes.data() + done, allowed, offset + static_cast<int64_t>(done));
      }
      if (n < 0) e = errno;
    }
    if (n > 0) done += static_cast<std::size_t>(n);
    if (written != nullptr) *written = done;
    if (e == EINTR) continue;
    if (e != 0) return SystemError("write", path, e);
    // A write that takes nothing yet reports no error would otherwise be repeated forever.
    if (n == 0 && allowed > 0) return SystemError("write", path, EIO);
  }
  return {};
}

Error Truncate(int fd, int64_t size, const std::string& path) {
  int e = 0;
  if (retrying(Step::Truncate, path, &e, [&] { return ::ftruncate(fd, size); }) != 0)
    return SystemError("truncate", path, e);
  return {};
}

Error Sync(int fd, const std::string& path) { return syncWith(fd, path, false); }

Error SyncData(int fd, const std::string& path) { return syncWith(fd, path, true); }

Error Close(int fd, const std::string& path) {
  int e = injected(Step::Close, path);
  // Runs even when the hook asked for a failure, so that an injected error does not leak the
  // descriptor.
  int rc = ::close(fd);
  if (e == 0 && rc != 0) e = errno;
  if (e != 0 && e != EINTR) return SystemError("close", path, e);
  return {};
}

Error Rename(const std::string& from, const std::string& to) {
  int e = 0;
  if (retrying(Step::Rename, from, &e, [&] { return ::rename(from.c_str(), to.c_str()); }) != 0)
    return SystemError("rename", from, e);
  return {};
}

Error Remove(const std::string& path) {
  int e = 0;
  int rc = retrying(Step::Remove, path, &e, [&] {
    int r = ::unlink(path.c_str());
    if (r != 0 && (errno == EISDIR || errno == EPERM)) {
      // unlink refuses directories (EISDIR on Linux, EPERM by POSIX).
      int refused = errno;
      struct stat st {};
      // lstat does not follow a symbolic link, so only a real directory reaches rmdir. Otherwise
      // the errno of unlink is put back, since lstat may have overwritten it.
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) r = ::rmdir(path.c_str());
      else errno = refused;
    }
    return r;
  });
  if (rc != 0 && e != ENOENT) return SystemError("remove", path, e);
  return {};
}

Error RemoveAll(const std::string& path) {
  struct stat st {};
  // With lstat a symbolic link to a directory is removed as a link, and what it points to is left
  // alone.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return SystemError("stat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    std::error_code ec;
    // The names are gathered before anything is removed, so the directory does not change while it
    // is being read. They go before the directory itself because rmdir needs it empty.
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) names.push_back(entry.path().string());
    if (ec) return errorf("list {}: {}", path, ec.message());
    for (const std::string& name : names) {
      if (Error err = RemoveAll(name)) return err;
    }
  }
  return Remove(path);
}

// Trailing and repeated slashes are ignored: "/a/b/" gives "/a", "/a" gives "/", and "a" gives
// ".". An empty path gives "/".
std::string ParentOf(const std::string& path) {
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  std::size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  std::size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

Error SyncDir(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError("open", dir, errno);
  int e = 0;
  if (retrying(Step::SyncDir, dir, &e, [&] { return ::fsync(fd); }) != 0 && e != EINVAL) {
    ::close(fd);
    return SystemError("sync", dir, e);
  }
  ::close(fd);  // read-only: nothing of it can be lost at its close
  NoteDurable(dir);
  return {};
}

Error SyncDirOf(const std::string& path) { return SyncDir(ParentOf(path)); }

Error MakePrivateDir(const std::string& dir) {
  if (dir.empty()) return Error::message("mkdir: empty directory name");
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SystemError("mkdir", dir, ENOTDIR);
  }
  // A parent that is there (a directory or not) is left to the mkdir
  // below, whose failure then names the directory asked for.
  std::string parent = ParentOf(dir);
  struct stat up {};
  if (parent != dir && parent != "/" && parent != "." && ::stat(parent.c_str(), &up) != 0) {
    // Missing parents are made from the top down. For "/a/b/c" with only "/a" present, "/a/b" is
    // created and "/a" synced, then "c" is created and "/a/b" synced.
    if (Error err = MakePrivateDir(parent)) return err;
  }
  int e = 0;
  if (retrying(Step::MakeDir, dir, &e, [&] { return ::mkdir(dir.c_str(), 0700); }) != 0) {
    if (e == EEXIST) return {};
    return SystemError("mkdir", dir, e);
  }
  // The new directory's name lasts once the directory above it is flushed.
  return SyncDir(parent);
}

Error WriteFileSynced(const std::string& path, std::string_view bytes, mode_t mode) {
  auto fd = Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return fd.error();
  Error err = WriteAt(*fd, bytes, kAtPosition, path);
  if (!err) err = Sync(*fd, path);
  // Closed directly, so that the write or sync failure is what the caller sees.
  if (err) {
    ::close(*fd);
    return err;
  }
  return Close(*fd, path);
}

// The temporary file sits beside `path`, in the same directory, so one directory sync covers the
// rename. An error from that last sync comes after the new contents are already in place.
Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp = path + ".tmp";
  Error err = WriteFileSynced(tmp, bytes, mode);
  if (!err) err = Rename(tmp, path);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Renamed: the new contents are in place, and durable once the directory is.
  return SyncDirOf(path);
}

}  // namespace korvand::file
