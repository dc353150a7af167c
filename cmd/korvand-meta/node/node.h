// The meta node's identity: a number kept as {"ID":n} in "node.json" in the
// meta directory. Loading first brings older layouts into this form: a
// plain-text "id" beside a one-entry "peers.json", a "node.json" one
// directory up, and a "node.json" that also listed the meta servers. Used
// once, on the starting thread.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/errors/errors.h"

namespace korvand::cmd::korvand_meta::node {

// Wrapped by the errors of files that are absent.
inline const ErrorDef ErrNotExist{"no such file or directory"};
inline const ErrorDef ErrClusterUpgrade{
    "found more than one peer in peers.json: contact support to upgrade a cluster from this version"};

struct Node {
  std::string path;  // the meta directory; not stored
  uint64_t ID = 0;   // 0 until the node has an identity

  // Replaces "node.json" durably with this identity.
  Error Save() const;
};

// Upgrades the "id" layout, then reads "node.json"; a missing file fails
// with an error that is ErrNotExist.
Result<Node> LoadNode(const std::string& dir);

// Turns "id" with a one-entry "peers.json" into "node.json". Nothing to do
// without "id" (or with an empty one) or without "peers.json".
Error upgradeNodeFile(const std::string& dir);

// The identity at start-up: a "node.json" in the parent directory replaces
// the one in `dir`; without any file the identity is 0 and nothing is
// written; a file still listing "MetaServers" is rewritten with the
// identity alone. `dir` must exist.
Result<Node> establishNode(const std::string& dir);

}  // namespace korvand::cmd::korvand_meta::node
