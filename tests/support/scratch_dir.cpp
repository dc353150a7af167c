/*
 * Creates a uniquely named temporary directory per object and removes the whole tree in the
 * destructor, with file helpers that resolve names inside it and a polling wait for conditions set
 * by other threads.
 */
#include "tests/support/scratch_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvand::testsupport {

ScratchDir::ScratchDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();  // no test can go on without its directory
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The variable's mere presence counts, even with an empty value.
  if (keep_ || std::getenv("KORVAND_KEEP_SCRATCH") != nullptr) return;
  std::error_code ignored;
  // The error_code overload reports failure without throwing, as a destructor must not let an
  // exception out.
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::path(std::string_view name) const { return (path_ / name).string(); }

std::string ScratchDir::write(std::string_view name, std::string_view bytes) const {
  std::string p = path(name);
  // The temporary stream closes at the end of this statement, so the file can be read as soon as
  // the path is returned.
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

std::string ScratchDir::read(std::string_view name) const { return readFile(path(name)); }

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Asks once more after the deadline, since the condition may have come true during the last
    // sleep.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace korvand::testsupport
