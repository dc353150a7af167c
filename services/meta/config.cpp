/*
 * Checks that a meta directory is set, reports it as a diagnostics row and derives a demonstration
 * path, with the home lookup kept apart from the path building.
 */
#include "services/meta/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace korvand::services::meta {
namespace {

std::string currentUserHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A return of 0 can still mean that no entry matched, so `found` is checked too. Its strings
  // point into `buf` and are copied before that goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_dir != nullptr ? found->pw_dir : "";
}

}  // namespace

Error Config::Validate() const {
  if (Dir.empty()) return Error::message("Meta.Dir must be specified");
  return {};
}

Result<monitor::diagnostics::Diagnostics> Config::Diagnostics() const {
  return monitor::diagnostics::RowFromMap({{"dir", Dir}});
}

Result<std::string> demoDirFrom(std::string_view userHome, std::string_view envHome) {
  std::string_view home = userHome.empty() ? envHome : userHome;
  if (home.empty()) return fail(Error::message("failed to determine current user for storage"));
  // Normalizing works on the text alone: "/root/" and "/root" give the same path.
  return (std::filesystem::path(home) / ".zozoruvu/meta").lexically_normal().string();
}

Result<std::string> DemoDir() {
  const char* env = std::getenv("HOME");
  return demoDirFrom(currentUserHome(), env != nullptr ? env : "");
}

}  // namespace korvand::services::meta
