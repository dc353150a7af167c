/*
 * Forwards durable file operations to pkg/file and adds StreamFile, the owner of one descriptor.
 * Its fd_ is -1 once the file is closed or moved from; write, sync and close check that first, so
 * they never act on a descriptor number the system may have reused.
 */
#include "pkg/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "pkg/file/durable.h"

namespace korvand::atomicfile {

Error writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  return file::WriteFileSynced(path, bytes, mode);
}

Error syncDirectory(const std::string& dir) { return file::SyncDir(dir); }

Error replace(const std::string& path, std::string_view bytes, mode_t mode) {
  return file::ReplaceFile(path, bytes, mode);
}

Result<StreamFile> StreamFile::create(const std::string& path, mode_t mode) {
  auto fd = file::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return fail(fd.error());
  return StreamFile(path, *fd);
}

// Leaving -1 behind means only one object ever closes the descriptor.
StreamFile::StreamFile(StreamFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

StreamFile& StreamFile::operator=(StreamFile&& other) noexcept {
  // Without this check, a self-move would close the object's own file. The descriptor held so far
  // is closed before it is overwritten, or it would leak.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StreamFile::~StreamFile() {
  // A failure here goes unreported; callers who need the result call close() first.
  if (fd_ >= 0) ::close(fd_);
}

Error StreamFile::write(std::string_view bytes) {
  if (fd_ < 0) return errorf("write {}: file already closed", path_);
  return file::WriteAt(fd_, bytes, file::kAtPosition, path_);
}

Error StreamFile::sync() {
  if (fd_ < 0) return errorf("sync {}: file already closed", path_);
  return file::Sync(fd_, path_);
}

Error StreamFile::close() {
  if (fd_ < 0) return errorf("close {}: file already closed", path_);
  // fd_ becomes -1 before Close runs, so even a failed close is not repeated by the destructor.
  return file::Close(std::exchange(fd_, -1), path_);
}

Error rename(const std::string& from, const std::string& to) { return file::Rename(from, to); }

}  // namespace korvand::atomicfile
