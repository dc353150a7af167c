// Syntax-tree nodes of the query language that other packages hold before
// the language itself is complete: the sources of a query (the FROM list)
// and the measurement source. A tree is owned by whoever holds its root and
// each node owns its children; compiled regular expressions are immutable and
// may be shared between trees.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "korvanql/privilege.h"

namespace re2 {
class RE2;
}

namespace korvand::korvanql {

// Any element of a tree.
class Node {
 public:
  virtual ~Node() = default;
};

// Something that can stand after FROM: a Measurement or a subquery.
class Source : public Node {};

// A regular expression literal; Val is absent when none was compiled.
class RegexLiteral : public Node {
 public:
  std::shared_ptr<const re2::RE2> Val;
};

// One measurement source, also the measurement of an INTO target.
class Measurement : public Source {
 public:
  std::string Database;         // empty when the query names none
  std::string RetentionPolicy;  // empty when the query names none
  std::string Name;             // empty when Regex names the measurements
  std::unique_ptr<RegexLiteral> Regex;  // absent unless a regular expression is given
  bool IsTarget = false;                // the measurement of an INTO clause
  std::string SystemIterator;           // a system source standing in place of Name
};

// The FROM list, in the order written; empty when there is no FROM clause.
class Sources : public Node {
 public:
  using value_type = std::unique_ptr<Source>;

  Sources() = default;
  Sources(Sources&&) = default;
  Sources& operator=(Sources&&) = default;

  void push_back(std::unique_ptr<Source> source) { items_.push_back(std::move(source)); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Source* operator[](std::size_t i) const { return items_[i].get(); }
  Source* operator[](std::size_t i) { return items_[i].get(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }

 private:
  std::vector<std::unique_ptr<Source>> items_;
};

}  // namespace korvand::korvanql
