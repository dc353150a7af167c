// A sink and a source over an open file descriptor (a file, a pipe, a
// socket in blocking mode). They do not own the descriptor: its opener
// closes it. Interrupted calls are repeated; other failures read
// "write <name>: <reason>" and "read <name>: <reason>", where the name is
// the one given at construction, usually the file's path.
#pragma once

#include <string>

#include "pkg/stream/stream.h"

namespace korvand::stream {

class FdSink final : public Sink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Written write(std::string_view bytes) override;

 private:
  int fd_;
  std::string name_;
};

class FdSource final : public Source {
 public:
  FdSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<Chunk> read(std::span<char> buffer) override;

 private:
  int fd_;
  std::string name_;
  bool ended_ = false;
};

}  // namespace korvand::stream
