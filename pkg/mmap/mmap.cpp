/*
 * Maps a file read-only and shared, and undoes it. Map opens, sizes and maps, then closes the
 * descriptor, since the mapping outlives it; the returned view carries the mapped length, which
 * Unmap passes back to munmap.
 */
#include "pkg/mmap/mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvand::mmap {

Result<std::string_view> Map(const std::string& path, int64_t size, int64_t* fileSize) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errorf("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the cause is saved first.
    int err = errno;
    ::close(fd);
    return fail(errorf("stat {}: {}", path, std::strerror(err)));
  }
  if (fileSize) *fileSize = st.st_size;
  // mmap refuses a zero length, so an empty file returns here whatever size was asked.
  if (st.st_size == 0) {
    ::close(fd);
    return std::string_view();
  }
  if (size == 0) size = st.st_size;
  void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  int err = errno;
  ::close(fd);
  if (data == MAP_FAILED) return fail(errorf("mmap {}: {}", path, std::strerror(err)));
  return std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

Error Unmap(std::string_view data) {
  if (data.data() == nullptr) return {};
  if (::munmap(const_cast<char*>(data.data()), data.size()) != 0) return errorf("munmap: {}", std::strerror(errno));
  return {};
}

}  // namespace korvand::mmap
