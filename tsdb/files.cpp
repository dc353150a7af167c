#include "tsdb/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>


namespace korvand::tsdb {

Error fileError(std::string_view op, const std::string& path) {
  return errorf("{} {}: {}", op, path, std::strerror(errno));
}

Error writeAllAt(int fd, std::string_view bytes, int64_t offset, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

Error syncFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return fileError("sync", path);
  return {};
}

Error syncDirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileError("open", dir);
  Error err = syncFile(fd, dir);
  ::close(fd);
  return err;
}

}  // namespace korvand::tsdb
