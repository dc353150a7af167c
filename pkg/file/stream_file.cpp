/*
 * Writes a file in pieces through the durable operations, owning one descriptor that is -1 once
 * closed or moved from; write, sync and close refuse to work at -1.
 */
#include "pkg/file/stream_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "pkg/file/durable.h"

namespace korvand::file {

Result<StreamFile> StreamFile::create(const std::string& path, mode_t mode) {
  auto fd = Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return fail(fd.error());
  return StreamFile(path, *fd);
}

StreamFile::StreamFile(StreamFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

StreamFile& StreamFile::operator=(StreamFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed without a sync, and an error of that close is dropped.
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
  return WriteAt(fd_, bytes, kAtPosition, path_);
}

Error StreamFile::sync() {
  if (fd_ < 0) return errorf("sync {}: file already closed", path_);
  return Sync(fd_, path_);
}

Error StreamFile::close() {
  if (fd_ < 0) return errorf("close {}: file already closed", path_);
  // The descriptor becomes -1 before Close runs, so after a failed close neither the destructor
  // nor a second call closes a number that may have been reused.
  return Close(std::exchange(fd_, -1), path_);
}

}  // namespace korvand::file
