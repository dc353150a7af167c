// The syntax tree of the query language: the kinds of node (Node,
// Statement, Expr, Literal, Source), every expression, literal and clause
// node with its canonical text, the parsed query and the privileges that
// statements require, and the generic traversal (Walk, Rewrite,
// RewriteExpr, CloneExpr).
//
// A tree is owned by whoever holds its root and each node owns its
// children. Compiled regular expressions and time zones are immutable and
// shared between trees (copies share them). Reading a tree from several
// threads is safe; Rewrite and RewriteExpr change nodes in place, so a tree
// they run on must not be read elsewhere meanwhile.
//
// Every recursive operation here (canonical text, naming, traversal,
// copying, destruction) runs on an explicit work list, so trees as deep as
// the parser allows never exhaust the thread's stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvanql/data_type.h"
#include "korvanql/privilege.h"
#include "korvanql/token.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/time.h"

namespace re2 {
class RE2;
}
namespace date {
class time_zone;
}

namespace korvand::korvanql {

inline const ErrorDef ErrInvalidTime{"invalid timestamp string"};

// The concrete node types that the generic operations tell apart. Every
// statement type answers Statement; subqueries answer SubQuery.
enum class NodeType {
  Query,
  Statements,
  Statement,
  Field,
  Fields,
  Dimension,
  Dimensions,
  SortField,
  SortFields,
  Sources,
  Target,
  Measurement,
  SubQuery,
  BinaryExpr,
  Call,
  Distinct,
  ParenExpr,
  VarRef,
  Wildcard,
  BooleanLiteral,
  DurationLiteral,
  IntegerLiteral,
  ListLiteral,
  NilLiteral,
  NumberLiteral,
  RegexLiteral,
  StringLiteral,
  TimeLiteral,
  UnsignedLiteral,
};

class Node;
class Expr;
class Visitor;

// One child that Walk descends into. An absent child is skipped unless
// `offerWhenAbsent` is set: then the visitor is called with no node and the
// walk goes no deeper there.
struct WalkChild {
  Node* node = nullptr;
  bool offerWhenAbsent = false;
};
using WalkChildren = std::vector<WalkChild>;

// One slot that Rewrite replaces: it takes the slot's content out and puts
// the rewriter's result back, checking that it is of the slot's kind.
// Made with `RewriteSlot::of` for an owning pointer or a list held by value.
struct RewriteSlot {
  void* place = nullptr;
  std::unique_ptr<Node> (*take)(void* place) = nullptr;
  void (*put)(void* place, std::unique_ptr<Node> node) = nullptr;

  template <typename T>
  static RewriteSlot of(std::unique_ptr<T>& owner);
  template <typename T>
  static RewriteSlot ofValue(T& value);
};
using RewriteSlots = std::vector<RewriteSlot>;

// Any element of a tree.
class Node {
 public:
  virtual ~Node() = default;
  virtual NodeType type() const = 0;

  // The canonical text.
  std::string String() const;
  virtual void appendTo(std::string& out) const = 0;

  // The children a walk offers, in order; a type with children overrides
  // this (statement types declare theirs here).
  virtual void walkChildren(WalkChildren& /*out*/) {}
  // The slots a rewrite replaces, in order; none unless overridden.
  virtual void rewriteSlots(RewriteSlots& /*out*/) {}

 protected:
  Node() = default;
  Node(const Node&) = default;
  Node& operator=(const Node&) = default;
};

// Downcasts by node type; nullptr when `node` is absent or of another type.
template <typename T>
T* nodeAs(Node* node) {
  return node != nullptr && node->type() == T::kType ? static_cast<T*>(node) : nullptr;
}
template <typename T>
const T* nodeAs(const Node* node) {
  return node != nullptr && node->type() == T::kType ? static_cast<const T*>(node) : nullptr;
}

// An expression.
class Expr : public Node {
 public:
  // Prints through one work list (appendExpr); a leaf expression prints
  // itself with appendLeafTo.
  void appendTo(std::string& out) const override;
  virtual void appendLeafTo(std::string& /*out*/) const {}
};

// A constant expression.
class Literal : public Expr {};

// Something that can stand after FROM: a Measurement or a subquery.
class Source : public Node {};

// One privilege that a statement requires.
struct ExecutionPrivilege {
  bool Admin = false;
  std::string Name;  // the database concerned; may be empty
  korvanql::Privilege Privilege = korvanql::Privilege::NoPrivileges;
  bool operator==(const ExecutionPrivilege&) const = default;
};
using ExecutionPrivileges = std::vector<ExecutionPrivilege>;

// One complete statement. Statement types say their walk children and
// rewrite slots through walkChildren and rewriteSlots.
class Statement : public Node {
 public:
  NodeType type() const override { return NodeType::Statement; }
  virtual Result<ExecutionPrivileges> RequiredPrivileges() const = 0;
};

// A statement that names one database tells which.
class HasDefaultDatabase {
 public:
  virtual ~HasDefaultDatabase() = default;
  virtual std::string DefaultDatabase() const = 0;
};

// The privilege list of a statement that only administrators may run.
inline ExecutionPrivileges adminPrivileges() { return {{true, "", Privilege::AllPrivileges}}; }

// An ordered list of owned nodes.
template <typename T, NodeType K>
class NodeList : public Node {
 public:
  static constexpr NodeType kType = K;
  using value_type = std::unique_ptr<T>;

  NodeList() = default;
  NodeList(NodeList&&) = default;
  NodeList& operator=(NodeList&&) = default;

  NodeType type() const override { return K; }

  void push_back(std::unique_ptr<T> item) { items_.push_back(std::move(item)); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T* operator[](std::size_t i) const { return items_[i].get(); }
  T* operator[](std::size_t i) { return items_[i].get(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  std::vector<std::unique_ptr<T>>& items() { return items_; }
  const std::vector<std::unique_ptr<T>>& items() const { return items_; }

  // The elements' texts joined by ", ".
  void appendTo(std::string& out) const override;
  void walkChildren(WalkChildren& out) override {
    for (auto& item : items_) out.push_back({item.get(), false});
  }

 protected:
  std::vector<std::unique_ptr<T>> items_;
};

template <typename T, NodeType K>
void NodeList<T, K>::appendTo(std::string& out) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ", ";
    if (items_[i] != nullptr) items_[i]->appendTo(out);
  }
}

// ---- Literals -------------------------------------------------------------------

class BooleanLiteral final : public Literal {
 public:
  static constexpr NodeType kType = NodeType::BooleanLiteral;
  explicit BooleanLiteral(bool v = false) : Val(v) {}
  NodeType type() const override { return kType; }
  void appendLeafTo(std::string& out) const override;
  bool Val;
};

// A span of time in nanoseconds.
class DurationLiteral final : public Literal {
 public:
  static constexpr NodeType kType = NodeType::DurationLiteral;
  explicit DurationLiteral(int64_t v = 0) : Val(v) {}
  NodeType type() const override { return kType; }
  void appendLeafTo(std::string& out) const override;
  int64_t Val;
};

class IntegerLiteral final : public Literal {
 public:
  static constexpr NodeType kType = NodeType::IntegerLiteral;
  explicit IntegerLiteral(int64_t v = 0) : Val(v) {}
  NodeType type() const override { return kType; }
  void appendLeafTo(std::string& out) const override;
  int64_t Val;
};

class UnsignedLiteral final : public Literal {
 public:
  static constexpr NodeType kType = NodeType::UnsignedLiteral;
  explicit UnsignedLiteral(uint64_t v = 0) : Val(v) {}
  NodeType type() const override { return kType; }
  void appendLeafTo(std::string& out) const override;
  uint64_t Val;
};

// Prints with exactly three decimals, rounded from the exact binary value.
class NumberLiteral final : public Literal {
 public:
  static constexpr NodeType kType = NodeType::NumberLiteral;
  explicit NumberLiteral(double v = 0) : Val(v) {}
  NodeType type() const override { return kType; }
  void appendLeafTo(std::string& out) const override;
  double Val;
};

class TimeLiteral;

// Unescaped UTF-8 text.
class StringLiteral final : public Literal {
 public:
  static constexpr NodeType kType = NodeType::StringLiteral;
  explicit StringLiteral(std::string v = {}) : Val(std::move(v)) {}
  NodeType type() const override { return kType; }
  void appendLeafTo(std::string& out) const override;

  // Whether the text looks like a date, or a date and time.
  bool IsTimeLiteral() const;
  // The text read as a point in time; a local time is taken in `zone`
  // (UTC when absent), an explicit offset decides by itself.
  Result<std::unique_ptr<TimeLiteral>> ToTimeLiteral(const date::time_zone* zone) const;

  std::string Val;
};

// A point in time with the zone it is expressed in; prints in UTC.
class TimeLiteral final : public Literal {
 public:
  static constexpr NodeType kType = NodeType::TimeLiteral;
  TimeLiteral() = default;
  explicit TimeLiteral(timeutil::Time v, const date::time_zone* zone = nullptr) : Val(v), Zone(zone) {}
  NodeType type() const override { return kType; }
  void appendLeafTo(std::string& out) const override;
  timeutil::Time Val;
  const date::time_zone* Zone = nullptr;  // shared, never owned; absent means UTC
};

// A compiled regular expression, or none.
class RegexLiteral final : public Literal {
 public:
  static constexpr NodeType kType = NodeType::RegexLiteral;
  RegexLiteral() = default;
  explicit RegexLiteral(std::shared_ptr<const re2::RE2> v) : Val(std::move(v)) {}
  NodeType type() const override { return kType; }
  void appendLeafTo(std::string& out) const override;
  std::shared_ptr<const re2::RE2> Val;
};

// A list of names.
class ListLiteral final : public Literal {
 public:
  static constexpr NodeType kType = NodeType::ListLiteral;
  ListLiteral() = default;
  explicit ListLiteral(std::vector<std::string> vals) : Vals(std::move(vals)) {}
  NodeType type() const override { return kType; }
  void appendLeafTo(std::string& out) const override;
  std::vector<std::string> Vals;
};

// The literal of a value that has no literal form.
class NilLiteral final : public Literal {
 public:
  static constexpr NodeType kType = NodeType::NilLiteral;
  NodeType type() const override { return kType; }
  void appendLeafTo(std::string& out) const override;
};

// ---- Expressions ------------------------------------------------------------------

class BinaryExpr final : public Expr {
 public:
  static constexpr NodeType kType = NodeType::BinaryExpr;
  BinaryExpr() = default;
  BinaryExpr(Token op, std::unique_ptr<Expr> lhs, std::unique_ptr<Expr> rhs)
      : Op(op), LHS(std::move(lhs)), RHS(std::move(rhs)) {}
  ~BinaryExpr() override;
  NodeType type() const override { return kType; }
  void walkChildren(WalkChildren& out) override;
  void rewriteSlots(RewriteSlots& out) override;

  Token Op = Token::ILLEGAL;
  std::unique_ptr<Expr> LHS;
  std::unique_ptr<Expr> RHS;
};

class Call final : public Expr {
 public:
  static constexpr NodeType kType = NodeType::Call;
  Call() = default;
  Call(std::string name, std::vector<std::unique_ptr<Expr>> args) : Name(std::move(name)), Args(std::move(args)) {}
  ~Call() override;
  NodeType type() const override { return kType; }
  void walkChildren(WalkChildren& out) override;
  void rewriteSlots(RewriteSlots& out) override;

  std::string Name;  // lower case as parsed
  std::vector<std::unique_ptr<Expr>> Args;  // an absent argument prints as nothing
};

class Distinct final : public Expr {
 public:
  static constexpr NodeType kType = NodeType::Distinct;
  explicit Distinct(std::string val = {}) : Val(std::move(val)) {}
  NodeType type() const override { return kType; }
  void appendLeafTo(std::string& out) const override;
  // The call form: distinct(Val).
  std::unique_ptr<Call> NewCall() const;
  std::string Val;
};

class ParenExpr final : public Expr {
 public:
  static constexpr NodeType kType = NodeType::ParenExpr;
  explicit ParenExpr(std::unique_ptr<korvanql::Expr> expr = nullptr) : Expr(std::move(expr)) {}
  ~ParenExpr() override;
  NodeType type() const override { return kType; }
  void walkChildren(WalkChildren& out) override;
  void rewriteSlots(RewriteSlots& out) override;
  std::unique_ptr<korvanql::Expr> Expr;
};

class VarRef final : public Expr {
 public:
  static constexpr NodeType kType = NodeType::VarRef;
  explicit VarRef(std::string val = {}, DataType t = DataType::Unknown) : Val(std::move(val)), Type(t) {}
  VarRef(const VarRef&) = default;
  VarRef& operator=(const VarRef&) = default;
  NodeType type() const override { return kType; }
  void appendLeafTo(std::string& out) const override;
  std::string Val;  // unquoted; may hold "." and any character
  DataType Type;
};

// "*", "*::field" (Type FIELD) or "*::tag" (Type TAG).
class Wildcard final : public Expr {
 public:
  static constexpr NodeType kType = NodeType::Wildcard;
  explicit Wildcard(Token t = Token::ILLEGAL) : Type(t) {}
  NodeType type() const override { return kType; }
  void appendLeafTo(std::string& out) const override;
  Token Type;
};

// ---- Clauses ----------------------------------------------------------------------

class Field final : public Node {
 public:
  static constexpr NodeType kType = NodeType::Field;
  explicit Field(std::unique_ptr<korvanql::Expr> expr = nullptr, std::string alias = {})
      : Expr(std::move(expr)), Alias(std::move(alias)) {}
  NodeType type() const override { return kType; }
  void appendTo(std::string& out) const override;
  void walkChildren(WalkChildren& out) override;
  void rewriteSlots(RewriteSlots& out) override;
  // The name of the field's result column.
  std::string Name() const;

  std::unique_ptr<korvanql::Expr> Expr;
  std::string Alias;  // empty when none
};

class Fields final : public NodeList<Field, NodeType::Fields> {
 public:
  void rewriteSlots(RewriteSlots& out) override;
  // Name of each field, in order.
  std::vector<std::string> AliasNames() const;
  // The names the fields' expressions refer to.
  std::vector<std::string> Names() const;
  // Sorting by field name.
  std::size_t Len() const { return size(); }
  bool Less(std::size_t i, std::size_t j) const;
  void Swap(std::size_t i, std::size_t j) { std::swap(items_[i], items_[j]); }
};

class Dimension final : public Node {
 public:
  static constexpr NodeType kType = NodeType::Dimension;
  explicit Dimension(std::unique_ptr<korvanql::Expr> expr = nullptr) : Expr(std::move(expr)) {}
  NodeType type() const override { return kType; }
  void appendTo(std::string& out) const override;
  void walkChildren(WalkChildren& out) override;
  void rewriteSlots(RewriteSlots& out) override;
  std::unique_ptr<korvanql::Expr> Expr;
};

class Dimensions final : public NodeList<Dimension, NodeType::Dimensions> {
 public:
  void rewriteSlots(RewriteSlots& out) override;
  struct Normalized {
    int64_t interval = 0;  // nanoseconds; 0 without a time(...) dimension
    std::vector<std::string> tags;
  };
  // The GROUP BY time interval (the last call dimension's duration) and the
  // tag names.
  Normalized Normalize() const;
};

class SortField final : public Node {
 public:
  static constexpr NodeType kType = NodeType::SortField;
  explicit SortField(std::string name = {}, bool ascending = false) : Name(std::move(name)), Ascending(ascending) {}
  NodeType type() const override { return kType; }
  void appendTo(std::string& out) const override;
  std::string Name;  // may be empty; printed unquoted
  bool Ascending;
};

class SortFields final : public NodeList<SortField, NodeType::SortFields> {};

// One measurement source, also the measurement of an INTO target.
class Measurement final : public Source {
 public:
  static constexpr NodeType kType = NodeType::Measurement;
  NodeType type() const override { return kType; }
  void appendTo(std::string& out) const override;
  // A copy; a regex literal is carried over (compiled afresh) only when it
  // holds a compiled expression.
  std::unique_ptr<Measurement> Clone() const;

  std::string Database;         // empty when the query names none
  std::string RetentionPolicy;  // empty when the query names none
  std::string Name;             // empty when Regex names the measurements
  std::unique_ptr<RegexLiteral> Regex;  // absent unless a regular expression is given
  bool IsTarget = false;                // the measurement of an INTO clause
  std::string SystemIterator;           // a system source standing in place of Name
};

// The FROM list, in the order written; empty when there is no FROM clause.
class Sources final : public NodeList<Source, NodeType::Sources> {
 public:
  // Every measurement reached, depth first in list order, subqueries'
  // sources at their own place; the records themselves, not copies.
  std::vector<Measurement*> Measurements() const;
  // READ on each measurement's database, a subquery's own needs in place.
  Result<ExecutionPrivileges> RequiredPrivileges() const;
  // The binary form; only a list of measurements has one.
  Result<std::string> MarshalBinary() const;
  // Replaces the list by the decoded one; on failure the list is unchanged.
  Error UnmarshalBinary(std::string_view bytes);
};

// The INTO clause.
class Target final : public Node {
 public:
  static constexpr NodeType kType = NodeType::Target;
  explicit Target(std::unique_ptr<korvanql::Measurement> m = nullptr) : Measurement(std::move(m)) {}
  NodeType type() const override { return kType; }
  void appendTo(std::string& out) const override;
  void walkChildren(WalkChildren& out) override;
  std::unique_ptr<korvanql::Measurement> Measurement;
};
// The text of an INTO clause that may be absent (then empty).
void appendTarget(std::string& out, const Target* target);

// ---- Query ---------------------------------------------------------------------------

// The statements of one text; texts joined by ";" and a line feed.
class Statements final : public NodeList<Statement, NodeType::Statements> {
 public:
  void appendTo(std::string& out) const override;
  void rewriteSlots(RewriteSlots& out) override;
};

class Query final : public Node {
 public:
  static constexpr NodeType kType = NodeType::Query;
  NodeType type() const override { return kType; }
  void appendTo(std::string& out) const override { Statements.appendTo(out); }
  void walkChildren(WalkChildren& out) override { out.push_back({&Statements, false}); }
  void rewriteSlots(RewriteSlots& out) override;
  korvanql::Statements Statements;
};

// By name in byte order, then by type number.
bool varRefLess(const VarRef& a, const VarRef& b);

// Variable references held by value, sortable by name and then type.
class VarRefs : public std::vector<VarRef> {
 public:
  using std::vector<VarRef>::vector;
  std::size_t Len() const { return size(); }
  bool Less(std::size_t i, std::size_t j) const;
  void Swap(std::size_t i, std::size_t j) { std::swap((*this)[i], (*this)[j]); }
  std::vector<std::string> Strings() const;
};

// ---- Naming and copies ------------------------------------------------------------

// The generated name of a field whose expression is a binary expression:
// the names of its variables and calls in written order, joined by "_".
std::string BinaryExprName(const BinaryExpr& expr);
// The variable names of an expression, left to right; a call contributes
// the names of its variable arguments.
std::vector<std::string> walkNames(const Expr* expr);

// A copy with a freshly compiled expression; absent stays absent.
std::unique_ptr<RegexLiteral> CloneRegexLiteral(const RegexLiteral* literal);

bool isDateString(std::string_view s);
bool isDateTimeString(std::string_view s);

// The canonical text of an expression that may be absent (then empty).
void appendExpr(std::string& out, const Expr* expr);

// BinaryExpr, ParenExpr and Call: the expressions that hold operands.
bool isCompositeExpr(const Expr* expr);
// The operands of a composite expression, in order: LHS and RHS, the
// parenthesised expression, or the call's arguments (any may be absent).
std::size_t operandCount(const Expr& expr);
std::unique_ptr<Expr>& operand(Expr& expr, std::size_t i);
const Expr* operand(const Expr& expr, std::size_t i);

// Bottom-up over an expression on a work list, for computations that
// build one result per node: `leaf(e)` gives the result of an expression
// without operands (absent included); a composite expression for which
// `expand(e)` is false counts as a leaf too; otherwise its operands are
// done first, left to right, and `combine(e, operands)` gives its result
// from theirs.
template <typename R, typename Leaf, typename Expand, typename Combine>
R foldExpr(const Expr* root, Leaf&& leaf, Expand&& expand, Combine&& combine) {
  struct Item {
    const Expr* expr;
    bool combine;
  };
  std::vector<Item> work{{root, false}};
  std::vector<R> results;
  std::vector<R> operands;
  while (!work.empty()) {
    const Item item = work.back();
    work.pop_back();
    const Expr* e = item.expr;
    if (!isCompositeExpr(e) || (!item.combine && !expand(e))) {
      results.push_back(leaf(e));
      continue;
    }
    if (!item.combine) {
      work.push_back({e, true});
      for (std::size_t i = operandCount(*e); i-- > 0;) work.push_back({operand(*e, i), false});
      continue;
    }
    const auto first = results.end() - static_cast<std::ptrdiff_t>(operandCount(*e));
    operands.assign(std::make_move_iterator(first), std::make_move_iterator(results.end()));
    results.erase(first, results.end());
    results.push_back(combine(e, operands));
  }
  return std::move(results.back());
}

// ---- Traversal ---------------------------------------------------------------------

// Visit returns the visitor for the node's children, or nullptr to skip
// them. A returned visitor other than `this` must outlive the walk.
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual Visitor* Visit(Node* node) = 0;
};

// Pre-order: each node is offered before its children, exactly once.
void Walk(Visitor& v, Node* node);
void WalkFunc(Node* node, const std::function<void(Node*)>& fn);

// Rewrite returns the node to put in place of the one given; it owns the
// node handed to it and may return it, another node, or (for a slot that
// allows it) nothing.
class Rewriter {
 public:
  virtual ~Rewriter() = default;
  virtual std::unique_ptr<Node> Rewrite(std::unique_ptr<Node> node) = 0;
};

using RewriteFn = std::function<std::unique_ptr<Node>(std::unique_ptr<Node>)>;
using RewriteExprFn = std::function<std::unique_ptr<Expr>(std::unique_ptr<Expr>)>;

// Post-order: the slots of a node are rewritten and stored back before the
// rewriter sees the node itself.
std::unique_ptr<Node> Rewrite(Rewriter& r, std::unique_ptr<Node> node);
std::unique_ptr<Node> RewriteFunc(std::unique_ptr<Node> node, const RewriteFn& fn);

// Children first, in place, then fn; fn may remove a sub-expression by
// returning nothing, and a binary expression that loses one operand
// collapses to the other.
std::unique_ptr<Expr> RewriteExpr(std::unique_ptr<Expr> expr, const RewriteExprFn& fn);

// A deep copy; compiled regular expressions and time zones are shared.
std::unique_ptr<Expr> CloneExpr(const Expr* expr);

// ---- Rewrite slots ---------------------------------------------------------------------

// Called when a rewriter puts a node of the wrong kind into a slot: that is
// a programming error, and the process stops with the slot's kind named.
[[noreturn]] void wrongRewriteKind(const char* wanted);

// The kind a slot needs, as the failure names it.
template <typename T>
struct RewriteKindName {
  static constexpr const char* value = "a node of the slot's kind";
};

template <typename T>
RewriteSlot RewriteSlot::of(std::unique_ptr<T>& owner) {
  return RewriteSlot{
      &owner,
      [](void* place) -> std::unique_ptr<Node> { return std::move(*static_cast<std::unique_ptr<T>*>(place)); },
      [](void* place, std::unique_ptr<Node> node) {
        auto& slot = *static_cast<std::unique_ptr<T>*>(place);
        if (node == nullptr) {
          slot.reset();
          return;
        }
        T* typed = dynamic_cast<T*>(node.get());
        if (typed == nullptr) wrongRewriteKind(RewriteKindName<T>::value);
        node.release();
        slot.reset(typed);
      },
  };
}

template <typename T>
RewriteSlot RewriteSlot::ofValue(T& value) {
  return RewriteSlot{
      &value,
      [](void* place) -> std::unique_ptr<Node> { return std::make_unique<T>(std::move(*static_cast<T*>(place))); },
      [](void* place, std::unique_ptr<Node> node) {
        T* typed = nodeAs<T>(node.get());
        if (typed == nullptr) wrongRewriteKind(RewriteKindName<T>::value);
        *static_cast<T*>(place) = std::move(*typed);
      },
  };
}

template <>
struct RewriteKindName<Expr> {
  static constexpr const char* value = "an expression";
};
template <>
struct RewriteKindName<Statement> {
  static constexpr const char* value = "a statement";
};
template <>
struct RewriteKindName<Field> {
  static constexpr const char* value = "a field";
};
template <>
struct RewriteKindName<Dimension> {
  static constexpr const char* value = "a dimension";
};
template <>
struct RewriteKindName<Statements> {
  static constexpr const char* value = "a statement list";
};
template <>
struct RewriteKindName<Fields> {
  static constexpr const char* value = "a field list";
};
template <>
struct RewriteKindName<Dimensions> {
  static constexpr const char* value = "a dimension list";
};
template <>
struct RewriteKindName<Sources> {
  static constexpr const char* value = "a source list";
};

}  // namespace korvand::korvanql
