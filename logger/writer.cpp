/*
 * Delivers log lines to descriptors, strings and streams, adding locking by wrapping one writer in
 * another. The accessors for standard output and standard error each build one locked writer on
 * first use and return that same pointer afterwards, so their callers share its mutex.
 */
#include "logger/writer.h"

#include <cerrno>
#include <ostream>

#include <unistd.h>

#include "logger/logger.h"

namespace korvand::logger {

void FdWriter::write(std::string_view line) {
  while (!line.empty()) {
    // The call may take only part of the line: if 3 of 10 bytes go out, the loop goes on with the
    // remaining 7.
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

WriterPtr stdoutWriter() {
  static const WriterPtr writer = lockedWriter(std::make_shared<FdWriter>(STDOUT_FILENO));
  return writer;
}

WriterPtr stderrWriter() {
  static const WriterPtr writer = lockedWriter(std::make_shared<FdWriter>(STDERR_FILENO));
  return writer;
}

void LockedWriter::write(std::string_view line) {
  std::lock_guard lock(mu_);
  inner_->write(line);
}

WriterPtr lockedWriter(WriterPtr writer) {
  if (dynamic_cast<LockedWriter*>(writer.get()) != nullptr) return writer;
  return std::make_shared<LockedWriter>(std::move(writer));
}

void StringWriter::write(std::string_view line) {
  std::lock_guard lock(mu_);
  text_.append(line);
}

std::string StringWriter::str() const {
  std::lock_guard lock(mu_);
  return text_;
}

void StringWriter::clear() {
  std::lock_guard lock(mu_);
  text_.clear();
}

void OstreamWriter::write(std::string_view line) {
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
}

bool IsTerminal(const Writer& writer) {
  // A locked writer forwards its inner descriptor, so wrapping does not hide a terminal.
  int fd = writer.fd();
  return fd >= 0 && ::isatty(fd) == 1;
}

}  // namespace korvand::logger
