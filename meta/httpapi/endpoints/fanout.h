// Asking every data node at once goes through the data nodes' RPC pool
// (ConnPool::CallEach and DistributeLDAPCacheEach): the calls run on its I/O
// pool and their answers come back as they arrive, so a request costs no
// thread per node. Waiting for the answers blocks: do it from a request or
// task thread, never from a network thread.
#pragma once

#include <string>
#include <vector>

#include "meta/data.h"
#include "pkg/errors/errors.h"
#include "rpc/answers.h"

namespace korvand::meta::httpapi {

// The nodes' TCP addresses in the nodes' order: the addresses a fan-out asks.
inline std::vector<std::string> dataNodeAddresses(const std::vector<NodeInfo>& nodes) {
  std::vector<std::string> addrs;
  addrs.reserve(nodes.size());
  for (const NodeInfo& node : nodes) addrs.push_back(node.TCPHost);
  return addrs;
}

// Every node's answer in the nodes' order, by `deadline`; a node that has
// not answered by then fails as a call that timed out does.
template <typename Reply>
std::vector<typename rpc::Answers<Reply>::Answer> answersByDeadline(rpc::Answers<Reply>& answers,
                                                                    std::chrono::steady_clock::time_point deadline) {
  return answers.inOrder(deadline, Error::tagged(ErrTimeout, "rpc error: i/o timeout"));
}

// The failures as one text, a line "[<TCP address>]: <message>" per failed
// node in the nodes' order; none when every call succeeded.
template <typename Answer>
Error joinNodeErrors(const std::vector<NodeInfo>& nodes, const std::vector<Answer>& answers) {
  std::string text;
  for (size_t i = 0; i < nodes.size() && i < answers.size(); ++i) {
    if (answers[i].err) text += "[" + nodes[i].TCPHost + "]: " + std::string(answers[i].err.text()) + "\n";
  }
  return text.empty() ? Error{} : Error::message(std::move(text));
}

}  // namespace korvand::meta::httpapi
