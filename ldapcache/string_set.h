// Interning of role lists: a trie whose every node stands for one sequence
// of strings (the edge values from the root down to it), so that all users
// with the same roles share one list. The trie only grows; its owner drops
// it whole. Not thread-safe: the cache's owner serialises access.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvand::ldapcache {

// An interned, read-only list of role names; never null.
using RoleList = std::shared_ptr<const std::vector<std::string>>;

// The shared empty list.
const RoleList& emptyRoleList();

struct stringSetEdge;

struct stringSetNode {
  stringSetEdge* parent = nullptr;  // the edge from the parent; none at the root
  // Ascending by value, so that each step down is a bisection.
  std::vector<std::unique_ptr<stringSetEdge>> children;
  RoleList lazySet;  // the node's sequence, made on first request

  // The child node reached by `value`, created when missing.
  stringSetNode* add(std::string_view value);
  const RoleList& set();
};

struct stringSetEdge {
  stringSetNode* parent = nullptr;
  std::unique_ptr<stringSetNode> child;
  std::string value;
};

class stringSetTree {
 public:
  stringSetTree() = default;
  stringSetTree(const stringSetTree&) = delete;
  stringSetTree& operator=(const stringSetTree&) = delete;

  // The interned list of `ascending` with `extra` inserted at its ordered
  // place (dropped when already there or empty). A list in another order
  // is interned in that order.
  RoleList Add(std::span<const std::string> ascending, std::string_view extra = {});

  // Number of nodes, the root included (tests and statistics).
  size_t nodeCount() const;

 private:
  stringSetNode root_;
};

}  // namespace korvand::ldapcache
