// CowRecords: a list whose copies share both the list and each record in it
// until one copy changes a record. The list is a tree of small nodes counted
// by position, so copying it costs one reference count, and changing,
// inserting or erasing one record of a shared list copies that record and
// the few nodes above it (a handful of nodes of at most kNodeSize entries),
// never the rest of the list. Reaching a position costs the tree's height
// (three levels hold a quarter of a million records). It suits the long
// lists of the state (databases, users) where a command changes one record
// at a time and the state is copied for every command.
//
// Threads: like a std::vector of values. Many threads may read one list (and
// copy it) at once; a list being changed belongs to one thread. Only const
// access reads: a read-only walk never copies anything.
#pragma once

#include <algorithm>
#include <cassert>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "services/meta/cow_vector.h"

namespace korvand::services::meta {

template <typename T>
class CowRecords {
  using Record = std::shared_ptr<T>;
  struct Node;
  using NodePtr = std::shared_ptr<Node>;

  // Entries of one node. Nodes are split above it and merged with a
  // neighbour below a quarter of it, so every leaf stays at one depth.
  static constexpr size_t kNodeSize = 64;
  // Far above any height reached: every inner node but the root holds at
  // least two children, so a height of 32 needs 2^32 records.
  static constexpr size_t kMaxHeight = 48;

  struct Node {
    bool leaf = true;
    size_t count = 0;               // records below this node
    std::vector<Record> records;    // a leaf's
    std::vector<NodePtr> children;  // an inner node's, never empty
    const T* last = nullptr;        // the last record below, for bisection
    size_t entries() const { return leaf ? records.size() : children.size(); }
    void noteLast() { last = leaf ? records.back().get() : children.back()->last; }
  };

 public:
  using value_type = T;
  using size_type = std::size_t;

  // Walks the records read-only, in order. It remembers the leaf it is in,
  // so a walk descends the tree once per leaf, not once per record.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return *record(); }
    pointer operator->() const { return record(); }
    reference operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator& operator--() { return --at_, *this; }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    const_iterator operator--(int) {
      const_iterator before = *this;
      --at_;
      return before;
    }
    const_iterator& operator+=(difference_type n) { return at_ += static_cast<size_t>(n), *this; }
    const_iterator& operator-=(difference_type n) { return at_ -= static_cast<size_t>(n), *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

   private:
    friend class CowRecords;
    const_iterator(const Node* root, size_t at) : root_(root), at_(at) {}
    const T* record() const {
      if (leaf_ == nullptr || at_ < leafStart_ || at_ - leafStart_ >= leaf_->records.size()) {
        size_t offset = at_;
        leaf_ = CowRecords::leafOf(root_, offset);
        leafStart_ = at_ - offset;
      }
      return leaf_->records[at_ - leafStart_].get();
    }

    const Node* root_ = nullptr;
    size_t at_ = 0;
    mutable const Node* leaf_ = nullptr;  // the leaf holding leafStart_, once found
    mutable size_t leafStart_ = 0;        // position of the leaf's first record
  };

  CowRecords() = default;
  CowRecords(std::vector<T> items) {  // NOLINT(google-explicit-constructor)
    std::vector<Record> records;
    records.reserve(items.size());
    for (T& item : items) records.push_back(std::make_shared<T>(std::move(item)));
    root_ = build(std::move(records));
  }
  CowRecords(std::initializer_list<T> items) : CowRecords(std::vector<T>(items)) {}

  // ---- reads ----
  size_type size() const { return root_ ? root_->count : 0; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return const_iterator(root_.get(), 0); }
  const_iterator end() const { return const_iterator(root_.get(), size()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  const T& operator[](size_type i) const {
    const Node* leaf = leafOf(root_.get(), i);
    return *leaf->records[i];
  }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size() - 1]; }
  bool operator==(const CowRecords& o) const {
    if (size() != o.size()) return false;
    if (root_ == o.root_) return true;
    for (auto a = begin(), b = o.begin(); a != end(); ++a, ++b) {
      if (&*a != &*b && !(*a == *b)) return false;
    }
    return true;
  }
  // Whether another list holds this list's tree.
  bool shared() const { return root_ && root_.use_count() > 1; }
  // Position of the first record not `before(record, key)`, in a list
  // ordered by it: one descent of the tree, bisecting each node.
  template <typename Key, typename Before>
  size_type lowerBound(const Key& key, Before before) const {
    if (!root_) return 0;
    if (before(*root_->last, key)) return size();
    size_t at = 0;
    const Node* node = root_.get();
    while (!node->leaf) {
      // The first child whose last record is not before the key; one exists
      // since the node's own last record is not.
      auto child = std::partition_point(node->children.begin(), node->children.end(),
                                        [&](const NodePtr& c) { return before(*c->last, key); });
      for (auto it = node->children.begin(); it != child; ++it) at += (*it)->count;
      node = child->get();
    }
    auto record = std::partition_point(node->records.begin(), node->records.end(),
                                       [&](const Record& r) { return before(*r, key); });
    return at + static_cast<size_t>(record - node->records.begin());
  }

  // ---- changes ----
  // Record `i`, made this list's own first (copied if another list holds it).
  T& operator[](size_type i) {
    Node* path[kMaxHeight];
    size_t depth = 0;
    Node* node = &ownCopy(root_);
    while (!node->leaf) {
      path[depth++] = node;
      size_t k = childAt(*node, i);
      node = &ownCopy(node->children[k]);
    }
    T& record = ownCopy(node->records[i]);
    // The record may be a copy now: the nodes above point at the new one.
    node->noteLast();
    while (depth > 0) path[--depth]->noteLast();
    return record;
  }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[size() - 1]; }
  // Positions may come from a shared list: they are taken as offsets.
  void insert(const_iterator pos, T item) { insertAt(pos.at_, std::make_shared<T>(std::move(item))); }
  void erase(const_iterator pos) { eraseAt(pos.at_); }
  void push_back(T item) { insertAt(size(), std::make_shared<T>(std::move(item))); }
  void reserve(size_type) {}
  void clear() { root_.reset(); }
  // Makes every record this list's own, copying those another list holds.
  void ownEveryRecord() {
    changeEvery([](T&) {});
  }
  // Calls `change` on every record, each made this list's own first.
  template <typename Change>
  void changeEvery(Change change) {
    if (root_) changeBelow(ownCopy(root_), change);
  }

 private:
  // The leaf holding record `i`; `i` becomes its position in that leaf.
  static const Node* leafOf(const Node* node, size_t& i) {
    assert(node != nullptr && i < node->count);
    while (!node->leaf) {
      size_t k = childAt(*node, i);
      node = node->children[k].get();
    }
    return node;
  }

  // The child of an inner node holding position `i` (the last child for the
  // position just past the end); `i` becomes the position in that child.
  static size_t childAt(const Node& node, size_t& i) {
    size_t last = node.children.size() - 1;
    for (size_t k = 0; k < last; ++k) {
      size_t below = node.children[k]->count;
      if (i < below) return k;
      i -= below;
    }
    return last;
  }

  // A tree of full-enough nodes over `records`, built bottom up.
  static NodePtr build(std::vector<Record> records) {
    if (records.empty()) return nullptr;
    constexpr size_t kFill = kNodeSize * 3 / 4;
    std::vector<NodePtr> level;
    for (size_t at = 0; at < records.size(); at += kFill) {
      auto leaf = std::make_shared<Node>();
      size_t n = std::min(kFill, records.size() - at);
      leaf->records.assign(std::make_move_iterator(records.begin() + at),
                           std::make_move_iterator(records.begin() + at + n));
      leaf->count = n;
      leaf->noteLast();
      level.push_back(std::move(leaf));
    }
    while (level.size() > 1) {
      std::vector<NodePtr> above;
      for (size_t at = 0; at < level.size(); at += kFill) {
        auto inner = std::make_shared<Node>();
        inner->leaf = false;
        size_t n = std::min(kFill, level.size() - at);
        for (size_t k = at; k < at + n; ++k) {
          inner->count += level[k]->count;
          inner->children.push_back(std::move(level[k]));
        }
        inner->noteLast();
        above.push_back(std::move(inner));
      }
      level = std::move(above);
    }
    return std::move(level.front());
  }

  void insertAt(size_t i, Record record) {
    assert(i <= size());
    if (!root_) {
      root_ = build({std::move(record)});
      return;
    }
    NodePtr right = insertBelow(ownCopy(root_), i, record);
    if (right) {
      auto root = std::make_shared<Node>();
      root->leaf = false;
      root->count = root_->count + right->count;
      root->children = {std::move(root_), std::move(right)};
      root->noteLast();
      root_ = std::move(root);
    }
  }

  // Inserts into an owned node; returns the new right half when it split.
  static NodePtr insertBelow(Node& node, size_t i, Record& record) {
    ++node.count;
    if (node.leaf) {
      node.records.insert(node.records.begin() + static_cast<std::ptrdiff_t>(i), std::move(record));
    } else {
      size_t k = childAt(node, i);
      if (NodePtr right = insertBelow(ownCopy(node.children[k]), i, record)) {
        node.children.insert(node.children.begin() + static_cast<std::ptrdiff_t>(k + 1), std::move(right));
      }
    }
    NodePtr right = node.entries() > kNodeSize ? splitHalf(node) : nullptr;
    node.noteLast();
    return right;
  }

  static NodePtr splitHalf(Node& node) {
    auto right = std::make_shared<Node>();
    right->leaf = node.leaf;
    size_t keep = node.entries() / 2;
    if (node.leaf) {
      right->records.assign(std::make_move_iterator(node.records.begin() + static_cast<std::ptrdiff_t>(keep)),
                            std::make_move_iterator(node.records.end()));
      node.records.resize(keep);
      right->count = right->records.size();
    } else {
      right->children.assign(std::make_move_iterator(node.children.begin() + static_cast<std::ptrdiff_t>(keep)),
                             std::make_move_iterator(node.children.end()));
      node.children.resize(keep);
      for (const NodePtr& child : right->children) right->count += child->count;
    }
    node.count -= right->count;
    right->noteLast();
    return right;
  }

  void eraseAt(size_t i) {
    assert(i < size());
    eraseBelow(ownCopy(root_), i);
    if (root_->count == 0) {
      root_.reset();
      return;
    }
    // A root left with one child gives the tree one level less.
    while (!root_->leaf && root_->children.size() == 1) {
      NodePtr only = root_->children.front();
      root_ = std::move(only);
    }
  }

  static void eraseBelow(Node& node, size_t i) {
    --node.count;
    if (node.leaf) {
      node.records.erase(node.records.begin() + static_cast<std::ptrdiff_t>(i));
      if (!node.records.empty()) node.noteLast();
      return;
    }
    size_t k = childAt(node, i);
    Node& child = ownCopy(node.children[k]);
    eraseBelow(child, i);
    if (child.count == 0) {
      node.children.erase(node.children.begin() + static_cast<std::ptrdiff_t>(k));
    } else if (child.entries() < kNodeSize / 4 && node.children.size() > 1) {
      size_t left = k + 1 < node.children.size() ? k : k - 1;
      mergeIfSmall(node, left);
    }
    if (!node.children.empty()) node.noteLast();
  }

  // Joins children `left` and `left + 1` when they fit in one node.
  static void mergeIfSmall(Node& node, size_t left) {
    const Node& b = *node.children[left + 1];
    Node& a = ownCopy(node.children[left]);
    if (a.entries() + b.entries() > kNodeSize) return;
    if (a.leaf) {
      a.records.insert(a.records.end(), b.records.begin(), b.records.end());
    } else {
      a.children.insert(a.children.end(), b.children.begin(), b.children.end());
    }
    a.count += b.count;
    a.noteLast();
    node.children.erase(node.children.begin() + static_cast<std::ptrdiff_t>(left + 1));
  }

  template <typename Change>
  static void changeBelow(Node& node, Change& change) {
    if (node.leaf) {
      for (Record& record : node.records) change(ownCopy(record));
    } else {
      for (NodePtr& child : node.children) changeBelow(ownCopy(child), change);
    }
    node.noteLast();
  }

  NodePtr root_;  // null while empty
};

}  // namespace korvand::services::meta
