// The peer store: "peers.json" in the meta directory, a JSON array of the
// voters' Raft addresses. It mirrors libraft's configuration (the log is the
// truth); it is rewritten atomically whenever the configuration changes and
// read back for the store's peer list.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace korvand::meta::consensus {

class RaftPeerStore {
 public:
  explicit RaftPeerStore(std::string metaDir) : path_(std::move(metaDir) + "/peers.json") {}
  // A missing file is an empty list.
  Result<std::vector<std::string>> peers() const;
  Error setPeers(const std::vector<std::string>& peers) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace korvand::meta::consensus
