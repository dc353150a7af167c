// The shared scratch directory, a thread-safe capture of an output stream and
// stand-in parts for the tests of the run command and the server.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "tests/support/scratch_dir.h"

namespace korvand::cmd::korvand_meta::run::testing {

using testsupport::ScratchDir;

// A stream buffer that many threads may write into and one may read.
class SharedOutput : public std::stringbuf {
 public:
  std::string text() {
    std::lock_guard lock(mu_);
    return str();
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    return std::stringbuf::xsputn(s, n);
  }
  int_type overflow(int_type c) override {
    std::lock_guard lock(mu_);
    return std::stringbuf::overflow(c);
  }

 private:
  std::recursive_mutex mu_;  // guards the buffer; writes may re-enter through overflow
};

// A part's close that waits until the test lets it finish.
class HeldClose {
 public:
  void close() {
    std::unique_lock lock(mu_);
    started_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  void waitStarted() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards started_, released_
  std::condition_variable cv_;  // notified when either changes
  bool started_ = false;
  bool released_ = false;
};

}  // namespace korvand::cmd::korvand_meta::run::testing
