// Small builders for syntax trees in tests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "korvanql/ast.h"

namespace korvand::korvanql::testing {

using ExprPtr = std::unique_ptr<Expr>;

// With `t` left as Unknown the node carries no cast, so typing it asks the sources. Any type other
// than Unknown or AnyField is returned by typing as it stands.
inline ExprPtr ref(std::string name, DataType t = DataType::Unknown) {
  return std::make_unique<VarRef>(std::move(name), t);
}
inline ExprPtr integer(int64_t v) { return std::make_unique<IntegerLiteral>(v); }
inline ExprPtr number(double v) { return std::make_unique<NumberLiteral>(v); }
inline ExprPtr str(std::string v) { return std::make_unique<StringLiteral>(std::move(v)); }
inline ExprPtr duration(int64_t ns) { return std::make_unique<DurationLiteral>(ns); }
inline ExprPtr regex(const char* pattern) {
  return std::make_unique<RegexLiteral>(std::make_shared<const re2::RE2>(pattern));
}
// The tree shape alone fixes the grouping: `bin(Token::MUL, bin(Token::ADD, a, b), c)` multiplies
// the sum although no ParenExpr is present. Wrap the inner part in `paren` when a test needs that
// node.
inline ExprPtr bin(Token op, ExprPtr lhs, ExprPtr rhs) {
  return std::make_unique<BinaryExpr>(op, std::move(lhs), std::move(rhs));
}
inline ExprPtr paren(ExprPtr e) { return std::make_unique<ParenExpr>(std::move(e)); }

// Arguments are taken by value and moved into the list one at a time, left to right, because a
// braced list would have to copy the move-only pointers. `call("f")` gives a call with an empty
// argument list.
template <typename... Args>
ExprPtr call(std::string name, Args... args) {
  std::vector<ExprPtr> list;
  (list.push_back(std::move(args)), ...);
  return std::make_unique<Call>(std::move(name), std::move(list));
}

inline std::unique_ptr<Measurement> measurement(std::string db, std::string rp, std::string name) {
  auto m = std::make_unique<Measurement>();
  m->Database = std::move(db);
  m->RetentionPolicy = std::move(rp);
  m->Name = std::move(name);
  return m;
}

inline std::unique_ptr<Field> field(ExprPtr e, std::string alias = {}) {
  return std::make_unique<Field>(std::move(e), std::move(alias));
}

// A statement with a condition, fields and an INTO target, that declares
// its walk children and rewrite slots the way statement types do.
class TestStatement final : public Statement {
 public:
  explicit TestStatement(std::string text = "TEST") : text_(std::move(text)) {}
  void appendTo(std::string& out) const override { out += text_; }
  Result<ExecutionPrivileges> RequiredPrivileges() const override {
    return ExecutionPrivileges{{true, "", Privilege::AllPrivileges}};
  }
  // The entries are raw pointers into this statement, so they hold only while it lives and its
  // Target and Condition stay in place. The order of the pushes is the order in which the children
  // are offered.
  void walkChildren(WalkChildren& out) override {
    out.push_back({&Fields, false});
    out.push_back({Target.get(), true});  // offered even when absent
    out.push_back({&Sources, false});
    out.push_back({Condition.get(), false});
  }
  // Target is a walk child but has no slot here. Fields and Sources are members held by value,
  // hence `ofValue`, while Condition is passed as its owning pointer.
  void rewriteSlots(RewriteSlots& out) override {
    out.push_back(RewriteSlot::ofValue(Fields));
    out.push_back(RewriteSlot::ofValue(Sources));
    out.push_back(RewriteSlot::of(Condition));
  }

  // The member types need the `korvanql::` prefix because each member has the name of its type and
  // hides it inside the class.
  korvanql::Fields Fields;
  std::unique_ptr<korvanql::Target> Target;
  korvanql::Sources Sources;
  std::unique_ptr<Expr> Condition;

 private:
  std::string text_;
};

}  // namespace korvand::korvanql::testing
