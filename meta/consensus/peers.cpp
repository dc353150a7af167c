#include "meta/consensus/peers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace korvand::meta::consensus {

Result<std::vector<std::string>> RaftPeerStore::peers() const {
  std::ifstream in(path_);
  if (!in) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return fail(errorf("open {}: {}", path_, std::strerror(errno)));
  }
  std::stringstream text;
  text << in.rdbuf();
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
  std::string body = nlohmann::json(peers).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errorf("create {}: {}", tmp, std::strerror(errno));
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && ::fsync(fd) == 0;
  int savedErrno = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    if (ok) savedErrno = errno;
    ::unlink(tmp.c_str());
    return errorf("write {}: {}", path_, std::strerror(savedErrno));
  }
  std::string dir = path_.substr(0, path_.rfind('/'));
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace korvand::meta::consensus
