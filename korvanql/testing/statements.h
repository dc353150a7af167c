// Parsing whole statements in tests: the outcome of one text, the
// privilege list as text, and tables of texts with their canonical forms.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvanql/parser.h"

namespace korvand::korvanql::testing {

// The one statement of a query text, or its error text.
struct Outcome {
  std::unique_ptr<Statement> statement;
  std::string error;
};

inline Outcome parseOne(const std::string& text) {
  Parser p(text);
  auto q = p.ParseQuery();
  if (!q) return {nullptr, q.error().str()};
  EXPECT_EQ((*q)->Statements.size(), 1U) << text;
  if ((*q)->Statements.empty()) return {};
  return {std::move((*q)->Statements.items()[0]), {}};
}

// A copy of the statement, which outlives the outcome.
template <typename T>
T as(const Outcome& o) {
  const T* typed = dynamic_cast<const T*>(o.statement.get());
  if (typed == nullptr) throw std::runtime_error("statement of another type");
  return *typed;
}

// The statement itself, for types that cannot be copied.
template <typename T>
const T& typed(const Outcome& o) {
  const T* t = dynamic_cast<const T*>(o.statement.get());
  if (t == nullptr) throw std::runtime_error("statement of another type");
  return *t;
}

inline std::string privileges(const Statement& s) {
  auto list = s.RequiredPrivileges();
  if (!list) return "error";
  std::string out;
  for (const auto& p : *list) {
    out += fmt::format("{}{}/{}/{}", out.empty() ? "" : "; ", p.Admin ? "admin" : "user", p.Name, toString(p.Privilege));
  }
  return out;
}

// Node types met by walking a tree, in order; absent children left out.
inline std::vector<NodeType> walked(Node* root) {
  std::vector<NodeType> out;
  WalkFunc(root, [&](Node* n) {
    if (n != nullptr) out.push_back(n->type());
  });
  return out;
}

struct Row {
  const char* text;
  const char* canonical;  // or, with `fails`, the error
  bool fails = false;
  bool readsBack = true;  // the canonical text parses to itself
};

inline void checkRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    const Outcome o = parseOne(row.text);
    if (row.fails) {
      EXPECT_EQ(o.error, row.canonical) << row.text;
      EXPECT_EQ(o.statement, nullptr) << row.text;
      continue;
    }
    ASSERT_NE(o.statement, nullptr) << row.text << ": " << o.error;
    EXPECT_EQ(o.statement->String(), row.canonical) << row.text;
    if (row.readsBack) {
      const Outcome again = parseOne(row.canonical);
      ASSERT_NE(again.statement, nullptr) << row.canonical << ": " << again.error;
      EXPECT_EQ(again.statement->String(), row.canonical);
    }
  }
}

}  // namespace korvand::korvanql::testing
