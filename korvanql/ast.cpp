/*
 * Prints syntax tree nodes as canonical text, takes expression trees apart on destruction, hands
 * children and replaceable slots to the walk and rewrite code, and derives column names from
 * fields. Expressions may nest deeply, so printing, destruction and walkNames use a stack on the
 * heap in place of recursion. Binary expressions, parentheses and calls count as composite; other
 * expressions print themselves through appendLeafTo. A new composite kind has to be added to
 * isCompositeExpr, appendExpr, moveChildren and hasCompositeChild together. Clauses append to the
 * caller's string and reach their expressions through appendExpr.
 */
#include "korvanql/ast.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

#include "korvanql/scanner.h"

namespace korvand::korvanql {

// The append methods add to a string and never clear it, so a whole tree is written into this one
// buffer.
std::string Node::String() const {
  std::string out;
  appendTo(out);
  return out;
}

// ---- Canonical text of expressions ------------------------------------------

namespace {

template <typename Int>
void appendInteger(std::string& out, Int v) {
  // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters, so the
  // conversion cannot run out of room and its error code needs no check.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, result.ptr);
}

}  // namespace

// Null counts as not composite. Destruction relies on that, because a node whose children were
// moved out is left with null pointers.
bool isCompositeExpr(const Expr* e) {
  if (e == nullptr) return false;
  const NodeType t = e->type();
  return t == NodeType::BinaryExpr || t == NodeType::ParenExpr || t == NodeType::Call;
}

void Expr::appendTo(std::string& out) const { appendExpr(out, this); }

// Pieces are pushed in reverse, since the last one pushed is printed first. A leaf at the root
// skips the stack and its allocation.
void appendExpr(std::string& out, const Expr* root) {
  if (root == nullptr) return;
  if (!isCompositeExpr(root)) {
    root->appendLeafTo(out);
    return;
  }
  // Pending work, last first: an expression to print, or (when `expr` is
  // null) a piece of fixed text.
  struct Item {
    const Expr* expr;
    // The view does not own its characters, so a piece pushed here must outlive the loop.
    std::string_view text;
  };
  // Room for a few levels at once: most expressions then print with one
  // allocation.
  std::vector<Item> stack;
  stack.reserve(16);
  stack.push_back({root, {}});
  while (!stack.empty()) {
    // Copied and not referenced, because the pop and the pushes below would invalidate a reference
    // into the vector.
    const Item item = stack.back();
    stack.pop_back();
    // A missing child is pushed as a null expression with empty text, so it lands here too and
    // prints nothing.
    if (item.expr == nullptr) {
      out += item.text;
      continue;
    }
    switch (item.expr->type()) {
      case NodeType::BinaryExpr: {
        const auto* b = static_cast<const BinaryExpr*>(item.expr);
        // For a + b the stack holds b, space, +, space, a, and a is taken off first. No
        // parentheses are added for precedence; grouping appears only where the tree has a
        // ParenExpr.
        stack.push_back({b->RHS.get(), {}});
        stack.push_back({nullptr, " "});
        stack.push_back({nullptr, toString(b->Op)});
        stack.push_back({nullptr, " "});
        stack.push_back({b->LHS.get(), {}});
        break;
      }
      case NodeType::ParenExpr: {
        const auto* p = static_cast<const ParenExpr*>(item.expr);
        stack.push_back({nullptr, ")"});
        stack.push_back({p->Expr.get(), {}});
        // The opening parenthesis can be written at once because nothing is printed before the
        // inner expression is popped.
        out.push_back('(');
        break;
      }
      case NodeType::Call: {
        const auto* c = static_cast<const Call*>(item.expr);
        out += c->Name;
        out.push_back('(');
        stack.push_back({nullptr, ")"});
        // Counts down with an unsigned index by testing before the decrement, so it also ends
        // properly with no arguments. For f(x, y) it pushes y, the comma and x on top of the
        // closing parenthesis, which then come off as x, the comma and y.
        for (std::size_t i = c->Args.size(); i-- > 0;) {
          stack.push_back({c->Args[i].get(), {}});
          if (i > 0) stack.push_back({nullptr, ", "});
        }
        break;
      }
      default: item.expr->appendLeafTo(out);
    }
  }
}

void BooleanLiteral::appendLeafTo(std::string& out) const { out += Val ? "true" : "false"; }

void DurationLiteral::appendLeafTo(std::string& out) const { appendDuration(out, Val); }

void IntegerLiteral::appendLeafTo(std::string& out) const { appendInteger(out, Val); }

void UnsignedLiteral::appendLeafTo(std::string& out) const { appendInteger(out, Val); }

// NaN and the infinities get fixed spellings before fmt sees them, as it would write them in lower
// case. Finite values have three digits after the point, so 1.5 prints as 1.500.
void NumberLiteral::appendLeafTo(std::string& out) const {
  if (std::isnan(Val)) {
    out += "NaN";
  } else if (std::isinf(Val)) {
    out += Val > 0 ? "+Inf" : "-Inf";
  } else {
    // Exact decimal expansion of the binary value, ties to even, no
    // exponent; the sign of negative zero is kept.
    fmt::format_to(std::back_inserter(out), "{:.3f}", Val);
  }
}

void StringLiteral::appendLeafTo(std::string& out) const { appendQuotedString(out, Val); }

void TimeLiteral::appendLeafTo(std::string& out) const {
  out.push_back('\'');
  timeutil::appendRFC3339(out, Val, 0, true);
  out.push_back('\'');
}

// A slash inside the pattern gets a backslash so that it does not end the literal: a/b prints as
// /a\/b/. Without a compiled pattern nothing is printed, not even the slashes.
void RegexLiteral::appendLeafTo(std::string& out) const {
  if (Val == nullptr) return;
  out.push_back('/');
  for (const char c : Val->pattern()) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('/');
}

// The values are printed as identifiers, quoted where needed, and not as strings; an empty list
// gives ().
void ListLiteral::appendLeafTo(std::string& out) const {
  out.push_back('(');
  for (std::size_t i = 0; i < Vals.size(); ++i) {
    if (i > 0) out += ", ";
    appendQuotedIdent(out, Vals[i]);
  }
  out.push_back(')');
}

void NilLiteral::appendLeafTo(std::string& out) const { out += "nil"; }

void Distinct::appendLeafTo(std::string& out) const {
  out += "DISTINCT ";
  out += Val;
}

// An unknown type stands for a reference without a cast, so the :: part is left out.
void VarRef::appendLeafTo(std::string& out) const {
  appendQuotedIdent(out, Val);
  if (Type != DataType::Unknown) {
    out += "::";
    out += toString(Type);
  }
}

// Any token other than FIELD and TAG prints the plain star.
void Wildcard::appendLeafTo(std::string& out) const {
  if (Type == Token::FIELD) {
    out += "*::field";
  } else if (Type == Token::TAG) {
    out += "*::tag";
  } else {
    out.push_back('*');
  }
}

// ---- Destruction --------------------------------------------------------------

namespace {

// Leaves null pointers behind in the node, and may push null children, which the caller has to
// tolerate.
void moveChildren(Expr& e, std::vector<std::unique_ptr<Expr>>& out) {
  switch (e.type()) {
    case NodeType::BinaryExpr: {
      auto& b = static_cast<BinaryExpr&>(e);
      out.push_back(std::move(b.LHS));
      out.push_back(std::move(b.RHS));
      break;
    }
    case NodeType::ParenExpr: out.push_back(std::move(static_cast<ParenExpr&>(e).Expr)); break;
    case NodeType::Call:
      for (auto& arg : static_cast<Call&>(e).Args) out.push_back(std::move(arg));
      break;
    default: break;
  }
}

// Answers without allocating, so that flat expressions such as a + b cost nothing extra to
// destroy. It is also what ends the work for an emptied node: its null children are not composite.
bool hasCompositeChild(const Expr& e) {
  switch (e.type()) {
    case NodeType::BinaryExpr: {
      const auto& b = static_cast<const BinaryExpr&>(e);
      return isCompositeExpr(b.LHS.get()) || isCompositeExpr(b.RHS.get());
    }
    case NodeType::ParenExpr: return isCompositeExpr(static_cast<const ParenExpr&>(e).Expr.get());
    case NodeType::Call:
      for (const auto& arg : static_cast<const Call&>(e).Args) {
        if (isCompositeExpr(arg.get())) return true;
      }
      return false;
    default: return false;
  }
}

// Takes a composite expression's subtree apart one node at a time, so that
// destroying a deep tree never recurses. Children that are leaves die with
// their owner as usual.
void dismantle(Expr& e) {
  // A node emptied by the loop below returns here when its own destructor runs, so destructors
  // nest by a level and not by the depth of the tree.
  if (!hasCompositeChild(e)) return;
  std::vector<std::unique_ptr<Expr>> pending;
  moveChildren(e, pending);
  while (!pending.empty()) {
    std::unique_ptr<Expr> next = std::move(pending.back());
    pending.pop_back();
    // The children move to the pending list before next dies at the end of the turn. For ((a)) the
    // outer node hands over the inner one, the inner one hands over a, and both are then destroyed
    // empty. Leaves and nulls just go.
    if (isCompositeExpr(next.get())) moveChildren(*next, pending);
  }
}

}  // namespace

// A destructor's body runs before its members are destroyed, so LHS and RHS are still there to be
// moved out.
BinaryExpr::~BinaryExpr() { dismantle(*this); }

ParenExpr::~ParenExpr() { dismantle(*this); }

Call::~Call() { dismantle(*this); }

// ---- Walk children and rewrite slots -------------------------------------------

void BinaryExpr::walkChildren(WalkChildren& out) {
  out.push_back({LHS.get(), false});
  out.push_back({RHS.get(), false});
}

// Slots are made from the owning pointers and not from the nodes, since a rewriter may put another
// node in their place.
void BinaryExpr::rewriteSlots(RewriteSlots& out) {
  out.push_back(RewriteSlot::of(LHS));
  out.push_back(RewriteSlot::of(RHS));
}

void Call::walkChildren(WalkChildren& out) {
  for (auto& arg : Args) out.push_back({arg.get(), false});
}

void Call::rewriteSlots(RewriteSlots& out) {
  for (auto& arg : Args) out.push_back(RewriteSlot::of(arg));
}

void ParenExpr::walkChildren(WalkChildren& out) { out.push_back({Expr.get(), false}); }

void ParenExpr::rewriteSlots(RewriteSlots& out) { out.push_back(RewriteSlot::of(Expr)); }

void Field::walkChildren(WalkChildren& out) { out.push_back({Expr.get(), false}); }

void Field::rewriteSlots(RewriteSlots& out) { out.push_back(RewriteSlot::of(Expr)); }

void Fields::rewriteSlots(RewriteSlots& out) {
  for (auto& field : items_) out.push_back(RewriteSlot::of(field));
}

void Dimension::walkChildren(WalkChildren& out) { out.push_back({Expr.get(), false}); }

void Dimension::rewriteSlots(RewriteSlots& out) { out.push_back(RewriteSlot::of(Expr)); }

void Dimensions::rewriteSlots(RewriteSlots& out) {
  for (auto& dimension : items_) out.push_back(RewriteSlot::of(dimension));
}

void Target::walkChildren(WalkChildren& out) { out.push_back({Measurement.get(), false}); }

void Statements::rewriteSlots(RewriteSlots& out) {
  for (auto& statement : items_) out.push_back(RewriteSlot::of(statement));
}

// The statements are a member held by value and not through a pointer, hence the different kind of
// slot.
void Query::rewriteSlots(RewriteSlots& out) { out.push_back(RewriteSlot::ofValue(Statements)); }

// A typed slot cannot hold a node of another kind, so there is no way to go on. The message is
// written first because abort runs no destructors.
void wrongRewriteKind(const char* wanted) {
  std::fprintf(stderr, "korvanql: a rewriter returned a node that is not %s for a slot that needs one\n", wanted);
  std::abort();
}

// ---- Clauses --------------------------------------------------------------------

void Field::appendTo(std::string& out) const {
  appendExpr(out, Expr.get());
  if (!Alias.empty()) {
    out += " AS ";
    appendQuotedIdent(out, Alias);
  }
}

// The alias wins; otherwise parentheses are peeled off until something with a name turns up. (a +
// b) gives a_b, and a literal or a missing expression gives an empty name.
std::string Field::Name() const {
  if (!Alias.empty()) return Alias;
  for (const korvanql::Expr* e = Expr.get(); e != nullptr;) {
    switch (e->type()) {
      case NodeType::VarRef: return static_cast<const VarRef*>(e)->Val;
      case NodeType::Call: return static_cast<const Call*>(e)->Name;
      case NodeType::BinaryExpr: return BinaryExprName(*static_cast<const BinaryExpr*>(e));
      // This break leaves the switch and not the loop, which goes on with the inner expression.
      case NodeType::ParenExpr: e = static_cast<const ParenExpr*>(e)->Expr.get(); break;
      default: return {};
    }
  }
  return {};
}

// Keeps one entry per field, empty names included, so indexes match those of the fields.
std::vector<std::string> Fields::AliasNames() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& field : items_) out.push_back(field->Name());
  return out;
}

// Ignores aliases, and its length may differ from the number of fields: literals add nothing, and
// a + b adds both a and b. A call at the top gives its own name, but inside parentheses it gives
// its variables, so max(x) yields max and (max(x)) yields x.
std::vector<std::string> Fields::Names() const {
  std::vector<std::string> out;
  for (const auto& field : items_) {
    const Expr* e = field->Expr.get();
    if (e == nullptr) continue;
    switch (e->type()) {
      case NodeType::VarRef: out.push_back(static_cast<const VarRef*>(e)->Val); break;
      case NodeType::Call: out.push_back(static_cast<const Call*>(e)->Name); break;
      case NodeType::BinaryExpr:
      case NodeType::ParenExpr:
        for (auto& name : walkNames(e)) out.push_back(std::move(name));
        break;
      default: break;
    }
  }
  return out;
}

bool Fields::Less(std::size_t i, std::size_t j) const { return items_[i]->Name() < items_[j]->Name(); }

void Dimension::appendTo(std::string& out) const { appendExpr(out, Expr.get()); }

// Tags keep the order of the dimensions. The name of a call is not looked at, just whether its
// first argument is a duration.
Dimensions::Normalized Dimensions::Normalize() const {
  Normalized out;
  for (const auto& dimension : items_) {
    const Expr* e = dimension->Expr.get();
    if (const auto* ref = nodeAs<VarRef>(e)) {
      out.tags.push_back(ref->Val);
    } else if (const auto* call = nodeAs<Call>(e)) {
      // GROUP BY time(...) holds a duration first; any other call is passed over.
      if (const auto* d = call->Args.empty() ? nullptr : nodeAs<DurationLiteral>(call->Args[0].get())) {
        // A later call with a duration replaces the interval of an earlier one.
        out.interval = d->Val;
      }
    }
  }
  return out;
}

// Without a name the direction stands alone, as in DESC.
void SortField::appendTo(std::string& out) const {
  if (!Name.empty()) {
    out += Name;
    out.push_back(' ');
  }
  out += Ascending ? "ASC" : "DESC";
}

void Measurement::appendTo(std::string& out) const {
  if (!Database.empty()) {
    appendQuotedIdent(out, Database);
    out.push_back('.');
  }
  if (!RetentionPolicy.empty()) appendQuotedIdent(out, RetentionPolicy);
  // The second dot is written even when the policy is missing, so a database alone gives db..name,
  // while a policy alone gives rp.name.
  if (!Database.empty() || !RetentionPolicy.empty()) out.push_back('.');
  // A system iterator takes precedence over the name, and the regex is printed when both are
  // empty.
  if (!Name.empty() && SystemIterator.empty()) {
    appendQuotedIdent(out, Name);
  } else if (!SystemIterator.empty()) {
    appendQuotedIdent(out, SystemIterator);
  } else if (Regex != nullptr) {
    Regex->appendTo(out);
  }
}

// Members are copied one by one, so a new member of Measurement has to be added here as well.
std::unique_ptr<Measurement> Measurement::Clone() const {
  auto copy = std::make_unique<Measurement>();
  copy->Database = Database;
  copy->RetentionPolicy = RetentionPolicy;
  copy->Name = Name;
  copy->IsTarget = IsTarget;
  copy->SystemIterator = SystemIterator;
  // A regex literal without a compiled pattern is dropped, and the copy then has a null Regex.
  if (Regex != nullptr && Regex->Val != nullptr) copy->Regex = CloneRegexLiteral(Regex.get());
  return copy;
}

// Compiles a new pattern with the same options, so the copy does not share the original's object.
// A literal without a pattern is copied as one without.
std::unique_ptr<RegexLiteral> CloneRegexLiteral(const RegexLiteral* literal) {
  if (literal == nullptr) return nullptr;
  auto copy = std::make_unique<RegexLiteral>();
  // It compiled before, so it compiles again.
  if (literal->Val != nullptr) copy->Val = std::make_shared<const re2::RE2>(literal->Val->pattern(), literal->Val->options());
  return copy;
}

// A measurement with no name leaves its place to the marker: with database db and policy rp the
// text is INTO db.rp.:MEASUREMENT, the dots coming from the measurement itself.
void Target::appendTo(std::string& out) const {
  out += "INTO ";
  if (Measurement != nullptr) Measurement->appendTo(out);
  if (Measurement == nullptr || Measurement->Name.empty()) out += ":MEASUREMENT";
}

void appendTarget(std::string& out, const Target* target) {
  if (target != nullptr) target->appendTo(out);
}

void Statements::appendTo(std::string& out) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    // The separator goes between statements and not after the last; a null entry still gets its
    // separator.
    if (i > 0) out += ";\n";
    if (items_[i] != nullptr) items_[i]->appendTo(out);
  }
}

// Orders by name and then by type, so references to one name with different types have a fixed
// order.
bool varRefLess(const VarRef& a, const VarRef& b) {
  if (a.Val != b.Val) return a.Val < b.Val;
  return a.Type < b.Type;
}

bool VarRefs::Less(std::size_t i, std::size_t j) const { return varRefLess((*this)[i], (*this)[j]); }

std::vector<std::string> VarRefs::Strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const VarRef& ref : *this) out.push_back(ref.Val);
  return out;
}

// Turns the DISTINCT keyword form into the call distinct(x), with a reference that is given no
// type.
std::unique_ptr<Call> Distinct::NewCall() const {
  std::vector<std::unique_ptr<Expr>> args;
  args.push_back(std::make_unique<VarRef>(Val));
  return std::make_unique<Call>("distinct", std::move(args));
}

// ---- Names --------------------------------------------------------------------------

std::string BinaryExprName(const BinaryExpr& expr) {
  // Variables and calls in walk order; a call's arguments are not entered.
  class NameVisitor final : public Visitor {
   public:
    Visitor* Visit(Node* node) override {
      if (const auto* ref = nodeAs<VarRef>(node)) {
        names.push_back(ref->Val);
      } else if (const auto* call = nodeAs<Call>(node)) {
        names.push_back(call->Name);
        // Returning null keeps the walk out of the arguments, so max(a) + b is named max_b and not
        // max_a_b.
        return nullptr;
      }
      return this;
    }
    // The views point at strings inside the tree, which outlives the visitor; the text is copied
    // once, when the names are joined.
    std::vector<std::string_view> names;
  } visitor;
  // The walk only reads the tree.
  Walk(visitor, const_cast<BinaryExpr*>(&expr));
  std::string out;
  for (std::size_t i = 0; i < visitor.names.size(); ++i) {
    if (i > 0) out.push_back('_');
    out += visitor.names[i];
  }
  return out;
}

// Collects variable names from left to right, duplicates included. A null expression gives an
// empty list.
std::vector<std::string> walkNames(const Expr* expr) {
  std::vector<std::string> out;
  std::vector<const Expr*> stack{expr};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (e == nullptr) continue;
    switch (e->type()) {
      case NodeType::VarRef: out.push_back(static_cast<const VarRef*>(e)->Val); break;
      case NodeType::Call:
        for (const auto& arg : static_cast<const Call*>(e)->Args) {
          // Looks one level into a call: f(x, 5) yields x, but f(a + b) yields nothing.
          if (const auto* ref = nodeAs<VarRef>(arg.get())) out.push_back(ref->Val);
        }
        break;
      case NodeType::BinaryExpr: {
        const auto* b = static_cast<const BinaryExpr*>(e);
        // The right side goes on first so that the left side comes off first.
        stack.push_back(b->RHS.get());
        stack.push_back(b->LHS.get());
        break;
      }
      case NodeType::ParenExpr: stack.push_back(static_cast<const ParenExpr*>(e)->Expr.get()); break;
      default: break;
    }
  }
  return out;
}

}  // namespace korvand::korvanql
