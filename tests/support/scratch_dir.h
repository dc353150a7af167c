// Test support shared by every package's tests: a scratch directory under
// the system's temporary directory, reading a whole file, and waiting for a
// condition by polling. One test thread owns a ScratchDir; the functions
// are safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace korvand::testsupport {

// A fresh directory, removed with everything in it when the object goes,
// unless the environment variable KORVAND_KEEP_SCRATCH is set or keep() was
// called (to look at what a failed test left).
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "korvand");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Leaves the directory in place when the object goes.
  void keep() { keep_ = true; }

  // The directory, and the path of `name` inside it.
  const std::filesystem::path& path() const { return path_; }
  std::string path(std::string_view name) const;
  std::string operator/(std::string_view name) const { return path(name); }
  // Writes `bytes` to `name` inside the directory and returns its path.
  std::string write(std::string_view name, std::string_view bytes) const;
  // The bytes of `name` inside the directory; empty when it cannot be read.
  std::string read(std::string_view name) const;

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// The bytes of the file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Polls `done` every `step` until it holds or `limit` has passed; its last
// answer.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds step = std::chrono::milliseconds(10));

}  // namespace korvand::testsupport
