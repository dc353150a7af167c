/*
 * Builds and reads the trie that interns role lists. Add walks down from the root one string at a
 * time, creating missing nodes, and asks the last node for its list. That node follows the parent
 * pointers back to the root once and keeps the result, so equal sequences end at the same node and
 * share one list.
 */
#include "ldapcache/string_set.h"

#include <algorithm>

namespace korvand::ldapcache {

const RoleList& emptyRoleList() {
  static const RoleList empty = std::make_shared<const std::vector<std::string>>();
  return empty;
}

stringSetNode* stringSetNode::add(std::string_view value) {
  auto at = std::lower_bound(children.begin(), children.end(), value,
                             [](const std::unique_ptr<stringSetEdge>& e, std::string_view v) { return e->value < v; });
  // Equal values reuse the existing child, and this is what makes equal sequences meet at one
  // node.
  if (at != children.end() && (*at)->value == value) return (*at)->child.get();
  auto edge = std::make_unique<stringSetEdge>();
  edge->parent = this;
  edge->value = std::string(value);
  edge->child = std::make_unique<stringSetNode>();
  edge->child->parent = edge.get();
  stringSetNode* child = edge->child.get();
  children.insert(at, std::move(edge));  // keeps the children ordered
  return child;
}

// The returned reference points into the node, so it lives no longer than the trie; a copied
// RoleList keeps the list itself alive.
const RoleList& stringSetNode::set() {
  if (lazySet) return lazySet;
  if (parent == nullptr) return emptyRoleList();
  std::vector<std::string> values;
  // e->parent is the node holding the edge and its parent the edge above, which is null at the
  // root. Values come out last first, hence the reversal.
  for (const stringSetEdge* e = parent; e != nullptr; e = e->parent->parent) values.push_back(e->value);
  std::reverse(values.begin(), values.end());
  lazySet = std::make_shared<const std::vector<std::string>>(std::move(values));
  return lazySet;
}

RoleList stringSetTree::Add(std::span<const std::string> ascending, std::string_view extra) {
  stringSetNode* node = &root_;
  // Bisection by hand: a list out of order is the caller's mistake, but it
  // must still be interned (in its own order), not be undefined behaviour.
  size_t lo = 0, hi = ascending.size();
  // For {"admin", "viewer"} and "editor", lo ends at 1, so the path is admin, editor, viewer.
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (ascending[mid] < extra) lo = mid + 1; else hi = mid;
  }
  auto at = ascending.begin() + static_cast<std::ptrdiff_t>(lo);
  bool insertExtra = !extra.empty() && (at == ascending.end() || *at != extra);
  for (auto it = ascending.begin(); it != at; ++it) node = node->add(*it);
  if (insertExtra) node = node->add(extra);
  for (auto it = at; it != ascending.end(); ++it) node = node->add(*it);
  return node->set();
}

size_t stringSetTree::nodeCount() const {
  size_t count = 0;
  std::vector<const stringSetNode*> pending{&root_};
  while (!pending.empty()) {
    const stringSetNode* n = pending.back();
    pending.pop_back();
    ++count;
    for (const auto& e : n->children) pending.push_back(e->child.get());
  }
  return count;
}

}  // namespace korvand::ldapcache
