// The statement keyword tree: maps the leading keywords of a statement
// (SELECT; SHOW TAG VALUES; ALTER RETENTION POLICY) to the function that
// parses the rest. Each node's Keys, in the order added, is the list of
// keywords reported as expected when a text leaves the tree there.
//
// Language, the one global tree, is built once at start-up and only read
// afterwards, by any number of parsers at once. Group, Handle and With are
// for building a tree nobody reads yet; Clone gives a private copy to extend.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvanql/ast.h"
#include "korvanql/token.h"
#include "pkg/errors/errors.h"

namespace korvand::korvanql {

class Parser;

// Parses a statement whose keyword path has just been read.
using StatementHandler = Result<std::unique_ptr<Statement>> (*)(Parser& p);

class ParseTree {
 public:
  ParseTree() = default;
  ParseTree(const ParseTree&) = delete;
  ParseTree& operator=(const ParseTree&) = delete;

  void With(const std::function<void(ParseTree&)>& fn) { fn(*this); }
  // The node at the end of `tokens`, creating what is missing. A token that
  // already has a handler on the way is a programming error: the process
  // stops with "conflict for token %s".
  template <typename... Tokens>
  ParseTree& Group(Tokens... tokens) {
    ParseTree* node = this;
    ((node = &node->child(tokens)), ...);
    return *node;
  }
  // A token that already has a handler or a child here stops the process
  // likewise.
  void Handle(Token tok, StatementHandler fn);

  // Reads the leading keywords from `p` and runs the handler they lead to.
  Result<std::unique_ptr<Statement>> Parse(Parser& p) const;

  std::unique_ptr<ParseTree> Clone() const;

  std::map<Token, StatementHandler> Handlers;
  std::map<Token, std::unique_ptr<ParseTree>> Tokens;
  std::vector<std::string> Keys;

 private:
  ParseTree& child(Token tok);
};

// The statement keyword tree of the language.
extern ParseTree Language;

}  // namespace korvand::korvanql
