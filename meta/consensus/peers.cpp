/*
 * Converts the peer list to and from a JSON array of strings; one item of another type fails the
 * whole read instead of being skipped.
 */
#include "meta/consensus/peers.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pkg/file/durable.h"

namespace korvand::meta::consensus {

Result<std::vector<std::string>> RaftPeerStore::peers() const {
  std::ifstream in(path_);
  if (!in) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return fail(errorf("open {}: {}", path_, std::strerror(errno)));
  }
  std::stringstream text;
  text << in.rdbuf();
  // Empty text is no valid JSON, so without this check an empty file would be an error.
  if (text.str().empty()) return std::vector<std::string>{};
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return fail(errorf("{}: not a JSON list of addresses", path_));
  std::vector<std::string> out;
  for (const auto& item : doc) {
    if (!item.is_string()) return fail(errorf("{}: not a JSON list of addresses", path_));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Error RaftPeerStore::setPeers(const std::vector<std::string>& peers) const {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default strict one would throw.
  std::string body = nlohmann::json(peers).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return file::ReplaceFile(path_, body);
}

}  // namespace korvand::meta::consensus
