// A file written piece by piece, for contents too large to hold whole; each
// step is one of durable.h's operations, and so goes through its one seam
// for tests. One thread uses a StreamFile at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"

namespace korvand::file {

// Created (truncating one that exists) with a mode, written, synced and
// closed, each step a durable operation like those of WriteFileSynced. The
// destructor closes a file that was not closed, without syncing it.
class StreamFile {
 public:
  static Result<StreamFile> create(const std::string& path, mode_t mode = 0600);
  StreamFile(StreamFile&& other) noexcept;
  StreamFile& operator=(StreamFile&& other) noexcept;
  ~StreamFile();

  // All of `bytes`, or the error of the write that failed.
  Error write(std::string_view bytes);
  Error sync();
  // Closing twice is an error of its own ("close <path>: file already closed").
  Error close();
  const std::string& path() const { return path_; }

 private:
  StreamFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

}  // namespace korvand::file
