/*
 * Wraps the POSIX write and read calls, repeating partial writes until everything is out and
 * remembering a zero-byte read as the end.
 */
#include "pkg/stream/fd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvand::stream {

Written FdSink::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Earlier rounds still count: if 4096 bytes went out before the failure, accepted is 4096.
      return {done, errorf("write {}: {}", name_, std::strerror(errno))};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, {}};
}

Result<Chunk> FdSource::read(std::span<char> buffer) {
  if (ended_) return Chunk{0, true};
  // A zero-length read would also return 0 and be mistaken for the end below.
  if (buffer.empty()) return Chunk{0, false};
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("read {}: {}", name_, std::strerror(errno)));
    }
    if (n == 0) ended_ = true;
    return Chunk{static_cast<std::size_t>(n), ended_};
  }
}

}  // namespace korvand::stream
