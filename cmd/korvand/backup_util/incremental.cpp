#include "cmd/korvand/backup_util/incremental.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "cmd/korvand/backup_util/names.h"
#include "pkg/file/file.h"

namespace korvand::cmd::backup_util {

namespace {

namespace fs = std::filesystem;

// The names in `dir` that end in ".manifest", newest first. The base names
// sort in time order, so descending byte order is newest first.
std::vector<std::string> manifestNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : fs::path(dir), ec);
  // A directory that cannot be listed, or stops being listable, holds what
  // was listed up to then.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(kManifestSuffix)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<Incremental> LoadIncremental(const std::string& dir) {
  Incremental result;
  const std::vector<std::string> names = manifestNames(dir);
  if (names.empty()) return result;
  result.meta.emplace();
  for (const std::string& name : names) {
    const std::string path = file::Join(dir, name);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(errorf("stat {}: {}", path, std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) continue;
    Result<std::string> text = file::ReadFile(path);
    if (!text) return fail(text.error());
    Result<Manifest> manifest = DecodeManifest(*text);
    if (!manifest) return fail(manifest.error());
    // The newest manifest that names a metadata file supplies it.
    if (result.meta->FileName.empty()) result.meta = manifest->Meta;
    for (Entry& e : manifest->Files) {
      if (!exists(file::Join(dir, e.FileName))) continue;
      auto [at, inserted] = result.shards.try_emplace(e.ShardID, e);
      if (!inserted && at->second.LastModified < e.LastModified) at->second = std::move(e);
    }
  }
  return result;
}

}  // namespace korvand::cmd::backup_util
