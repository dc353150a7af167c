/*
 * Forwards the series files' write, truncate, sync and rename calls unchanged to the file package,
 * and words an error from errno in the one function that does its own work.
 */
#include "tsdb/files.h"

#include <cerrno>
#include <cstring>

#include "pkg/file/durable.h"

namespace korvand::tsdb {

// Call it straight after the failing system call, since any call in between may overwrite errno.
Error fileError(std::string_view op, const std::string& path) {
  return errorf("{} {}: {}", op, path, std::strerror(errno));
}

Error writeAllAt(int fd, std::string_view bytes, int64_t offset, const std::string& path, std::size_t* written) {
  return file::WriteAt(fd, bytes, offset, path, written);
}

Error truncateFile(int fd, int64_t size, const std::string& path) { return file::Truncate(fd, size, path); }

Error syncFile(int fd, const std::string& path) { return file::Sync(fd, path); }

Error renameFile(const std::string& from, const std::string& to) { return file::Rename(from, to); }

Error syncDirectoryOf(const std::string& path) { return file::SyncDirOf(path); }

}  // namespace korvand::tsdb
