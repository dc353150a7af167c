#include "services/meta/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace korvand::services::meta {
namespace {

std::string currentUserHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_dir != nullptr ? found->pw_dir : "";
}

}  // namespace

Error Config::Validate() const {
  if (Dir.empty()) return Error::message("Meta.Dir must be specified");
  return {};
}

Result<monitor::diagnostics::Diagnostics> Config::Diagnostics() const {
  return monitor::diagnostics::rowFromMap({{"dir", Dir}});
}

Result<std::string> DemoDir() {
  std::string home = currentUserHome();
  if (home.empty()) {
    const char* env = std::getenv("HOME");
    if (env != nullptr) home = env;
  }
  if (home.empty()) return fail(Error::message("failed to determine current user for storage"));
  if (home.back() != '/') home.push_back('/');
  return home + ".zozoruvu/meta";
}

}  // namespace korvand::services::meta
