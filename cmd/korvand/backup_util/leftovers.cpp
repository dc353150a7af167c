/*
 * Recognises a backup run's temporary files by name and deletes those that no run holds locked.
 * The lock on the file itself is what runs signal each other with: InUse::mark takes a shared
 * flock, while RemoveLeftovers asks for an exclusive one without waiting and skips the file when
 * refused. Names are tested before anything is opened.
 */
#include "cmd/korvand/backup_util/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "cmd/korvand/backup_util/names.h"

namespace korvand::cmd::backup_util {
namespace {

constexpr size_t kBaseLength = 16;  // YYYYMMDDTHHMMSSZ

bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isBase(std::string_view text) {
  return text.size() == kBaseLength && digits(text.substr(0, 8)) && text[8] == 'T' && digits(text.substr(9, 6)) &&
         text[15] == 'Z';
}

Error systemError(std::string_view op, const std::string& path, int code) {
  return errorf("{} {}: {}", op, path, std::strerror(code));
}

int openForLock(const std::string& path) {
  int fd;
  do {
    // O_NOFOLLOW makes a symbolic link with a matching name fail to open instead of locking its
    // target. Read access is enough for flock.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int lock(int fd, int how) {
  int rc;
  do {
    rc = ::flock(fd, how);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

bool IsLeftover(std::string_view name) {
  if (!name.ends_with(kTemporarySuffix) || name.size() < kBaseLength || !isBase(name.substr(0, kBaseLength))) {
    return false;
  }
  // The subtraction cannot wrap: in a name under 20 characters part of ".tmp" would fall within
  // the first 16, which isBase refuses. "20210304T050607Z.s12.tar.gz.tmp" leaves ".s12.tar.gz".
  std::string_view rest = name.substr(kBaseLength, name.size() - kBaseLength - kTemporarySuffix.size());
  if (rest == kManifestSuffix) return true;
  constexpr std::string_view kShard = ".s", kArchive = ".tar.gz";
  return rest.starts_with(kShard) && rest.ends_with(kArchive) &&
         rest.size() > kShard.size() + kArchive.size() &&
         digits(rest.substr(kShard.size(), rest.size() - kShard.size() - kArchive.size()));
}

Result<InUse> InUse::mark(const std::string& path) {
  int fd = openForLock(path);
  if (fd < 0) return fail(systemError("open", path, errno));
  if (lock(fd, LOCK_SH) != 0) {
    // Built before close, which may overwrite errno.
    Error err = systemError("lock", path, errno);
    ::close(fd);
    return fail(err);
  }
  return InUse(fd);
}

InUse::InUse(InUse&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InUse::~InUse() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<Removed> RemoveLeftovers(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (IsLeftover(e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  // readdir promises no order, so sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  std::vector<Removed> out;
  for (const std::string& name : names) {
    const std::string path = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
    int fd = openForLock(path);
    if (fd < 0) {
      // ENOENT means the file vanished after the listing, so there is nothing to report.
      if (errno != ENOENT) out.push_back({name, systemError("open", path, errno)});
      continue;
    }
    // A run that is writing the file holds a shared lock on it.
    if (lock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) out.push_back({name, systemError("lock", path, errno)});
      ::close(fd);
      continue;
    }
    Removed r{name, {}};
    // A file already gone counts as removed; other failures are reported in the entry.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) r.err = systemError("remove", path, errno);
    ::close(fd);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace korvand::cmd::backup_util
