// Calls to every data node at once: one thread per node, each filling only
// its own slot, read once all have ended. The calls block; run this from a
// request or task thread, never from a network thread.
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "meta/data.h"
#include "pkg/errors/errors.h"

namespace korvand::meta::httpapi {

// One result per node, in the nodes' order.
template <typename T>
std::vector<T> callEachDataNode(const std::vector<NodeInfo>& nodes, const std::function<T(const NodeInfo&)>& call) {
  std::vector<T> results(nodes.size());
  std::vector<std::thread> workers;
  workers.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Each worker has its own copy of its node's record.
    workers.emplace_back([&results, &call, i, node = nodes[i]] { results[i] = call(node); });
  }
  for (std::thread& worker : workers) worker.join();
  return results;
}

// The failures as one text, a line "[<TCP address>]: <message>" per failed
// node in the nodes' order; none when every call succeeded.
inline Error joinNodeErrors(const std::vector<NodeInfo>& nodes, const std::vector<Error>& errors) {
  std::string text;
  for (size_t i = 0; i < nodes.size() && i < errors.size(); ++i) {
    if (errors[i]) text += "[" + nodes[i].TCPHost + "]: " + std::string(errors[i].text()) + "\n";
  }
  return text.empty() ? Error{} : Error::message(std::move(text));
}

}  // namespace korvand::meta::httpapi
