// Destinations of log lines. A Writer receives whole lines; the logger wraps
// every writer in a LockedWriter so that concurrent lines never interleave.
// Write failures are dropped: a log line has nowhere better to go.
#pragma once

#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace korvand::logger {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view line) = 0;
  // The file descriptor written to, or -1 when there is none.
  virtual int fd() const { return -1; }
};

using WriterPtr = std::shared_ptr<Writer>;

// Writes to a file descriptor it does not own.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void write(std::string_view line) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

WriterPtr stdoutWriter();
WriterPtr stderrWriter();

// Serialises writes to another writer.
class LockedWriter final : public Writer {
 public:
  explicit LockedWriter(WriterPtr inner) : inner_(std::move(inner)) {}
  void write(std::string_view line) override;
  int fd() const override { return inner_->fd(); }

 private:
  std::mutex mu_;  // guards writes to inner_
  WriterPtr inner_;
};

// `writer` itself when it already is a LockedWriter, else a new one around it.
WriterPtr lockedWriter(WriterPtr writer);

// Collects lines in memory (tests and captured output).
class StringWriter final : public Writer {
 public:
  void write(std::string_view line) override;
  std::string str() const;
  void clear();

 private:
  mutable std::mutex mu_;  // guards text_
  std::string text_;
};

class OstreamWriter final : public Writer {
 public:
  explicit OstreamWriter(std::ostream& out) : out_(out) {}
  void write(std::string_view line) override;

 private:
  std::ostream& out_;
};

// Drops every line.
class DiscardWriter final : public Writer {
 public:
  void write(std::string_view) override {}
};

}  // namespace korvand::logger
