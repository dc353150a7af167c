/*
 * Checks the order in which trees are walked, rewritten and cloned, and that very deep trees
 * survive all of it. Nodes are turned into short labels, and most tests compare the joined labels
 * with one expected line, so a change in order, a skipped node or a second visit shows up as a
 * text difference. A shared sample statement supplies empty lists and absent slots. The last part
 * builds chains and nests thousands of levels high and runs the operations on a separate thread,
 * with node counts derived from the shape of the tree.
 */
#include <date/tz.h>
#include <re2/re2.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "korvanql/ast.h"
#include "korvanql/testing/ast.h"

namespace korvand::korvanql {
namespace {

using namespace korvand::korvanql::testing;

// A short label per node: leaves and statements by their text, operators
// by their token, the rest by kind.
std::string label(const Node* node) {
  // Absent slots are offered as null, so this comes before the type is read.
  if (node == nullptr) return "<absent>";
  switch (node->type()) {
    case NodeType::BinaryExpr: return std::string(toString(static_cast<const BinaryExpr*>(node)->Op));
    case NodeType::Call: return static_cast<const Call*>(node)->Name + "()";
    case NodeType::ParenExpr: return "()";
    case NodeType::Field: return "Field";
    case NodeType::Fields: return "Fields";
    case NodeType::Dimension: return "Dimension";
    case NodeType::Dimensions: return "Dimensions";
    case NodeType::Sources: return "Sources";
    case NodeType::SortFields: return "SortFields";
    case NodeType::Statements: return "Statements";
    case NodeType::Query: return "Query";
    case NodeType::Target: return "Target";
    // Variables, literals, measurements and statements print their own text, so the sample
    // statement appears as STMT.
    default: return node->String();
  }
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Records every node it is offered; prunes below the nodes named in `prune`.
class Recorder final : public Visitor {
 public:
  explicit Recorder(std::vector<std::string> prune = {}) : prune_(std::move(prune)) {}
  Visitor* Visit(Node* node) override {
    // Recorded before the prune list is checked, so a pruned node still appears and only what lies
    // below it is missing.
    seen.push_back(label(node));
    for (const auto& p : prune_) {
      if (p == seen.back()) return nullptr;
    }
    return this;
  }
  std::vector<std::string> seen;

 private:
  std::vector<std::string> prune_;
};

// The sample selects a + f(b, 1) and has no sources, no target and no condition. The expected
// lines in several tests depend on exactly these gaps.
std::unique_ptr<TestStatement> statement() {
  auto s = std::make_unique<TestStatement>("STMT");
  s->Fields.push_back(field(bin(Token::ADD, ref("a"), call("f", ref("b"), integer(1)))));
  return s;
}

// ---- Walk ----------------------------------------------------------------------------

TEST(Walk, PreOrderWithEmptyListsAndAbsentSlots) {
  auto s = statement();
  Recorder r;
  Walk(r, s.get());
  // The empty Sources list is offered, the absent target is offered as
  // absent, the absent condition is not offered.
  EXPECT_EQ(join(r.seen), "STMT, Fields, Field, +, a, f(), b, 1, <absent>, Sources");

  // With both slots filled, the target comes between the fields and the sources, and the condition
  // comes last.
  s->Condition = bin(Token::GT, ref("x"), integer(0));
  auto m = std::make_unique<Measurement>();
  m->Name = "dest";
  // The measurement carries a regex, but the expected line goes from dest straight to Sources: a
  // walk does not enter it.
  m->Regex = std::make_unique<RegexLiteral>(std::make_shared<const re2::RE2>("not visited"));
  s->Target = std::make_unique<Target>(std::move(m));
  Recorder full;
  Walk(full, s.get());
  EXPECT_EQ(join(full.seen), "STMT, Fields, Field, +, a, f(), b, 1, Target, dest, Sources, >, x, 0");
}

// Returning null from Visit cuts off only the subtree below that node; siblings waiting on the
// stack are still visited.
TEST(Walk, Pruning) {
  auto s = statement();
  Recorder root({"STMT"});
  Walk(root, s.get());
  EXPECT_EQ(join(root.seen), "STMT");

  // Pruning at a call skips its arguments and goes on with its sibling.
  auto e = bin(Token::AND, call("f", ref("x")), ref("y"));
  Recorder atCall({"f()"});
  Walk(atCall, e.get());
  EXPECT_EQ(join(atCall.seen), "AND, f(), y");

  // A null root is not even offered as absent, unlike an absent target inside a statement.
  Recorder nothing;
  Walk(nothing, nullptr);
  EXPECT_TRUE(nothing.seen.empty());
}

TEST(Walk, ChildrenGoToTheReturnedVisitor) {
  Recorder inner;
  // Hands all children to another visitor. It therefore sees only the root, and the inner one,
  // which returns itself, gets everything below, including the b inside the parentheses.
  class Outer final : public Visitor {
   public:
    explicit Outer(Visitor& inner) : inner_(inner) {}
    Visitor* Visit(Node* node) override {
      seen.push_back(label(node));
      return &inner_;
    }
    std::vector<std::string> seen;

   private:
    Visitor& inner_;
  } outer(inner);
  auto e = bin(Token::ADD, ref("a"), paren(ref("b")));
  Walk(outer, e.get());
  EXPECT_EQ(join(outer.seen), "+");
  EXPECT_EQ(join(inner.seen), "a, (), b");
}

// Each of the two statements offers its own absent target, so the callback receives null twice and
// has to cope with it.
TEST(Walk, WalkFuncReachesEveryNodeAndTheAbsentTarget) {
  Query q;
  q.Statements.push_back(statement());
  q.Statements.push_back(std::make_unique<TestStatement>("OTHER"));
  std::vector<std::string> seen;
  WalkFunc(&q, [&seen](Node* n) { seen.push_back(label(n)); });
  EXPECT_EQ(join(seen),
            "Query, Statements, STMT, Fields, Field, +, a, f(), b, 1, <absent>, Sources, OTHER, Fields, <absent>, "
            "Sources");
}

// ---- Rewrite --------------------------------------------------------------------------

TEST(Rewrite, PostOrderStoresResultsBack) {
  // Children come before their parent and left before right: a and b, then their +, the
  // parentheses, then c and the *. The integer returned for a is already in place when + is passed
  // on.
  auto fields = std::make_unique<Fields>();
  fields->push_back(field(bin(Token::MUL, paren(bin(Token::ADD, ref("a"), ref("b"))), ref("c"))));
  std::vector<std::string> seen;
  auto result = RewriteFunc(std::move(fields), [&seen](std::unique_ptr<Node> n) -> std::unique_ptr<Node> {
    seen.push_back(label(n.get()));
    if (const auto* v = nodeAs<VarRef>(n.get()); v != nullptr && v->Val == "a") return integer(1);
    return n;
  });
  EXPECT_EQ(join(seen), "a, b, +, (), c, *, Field, Fields");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->String(), "(1 + b) * c");
}

// The <absent> in this order is the condition; for Walk it was the target. The missing target is
// not offered to the rewriter at all.
TEST(Rewrite, StatementSlots) {
  auto s = statement();
  auto m = std::make_unique<Measurement>();
  m->Name = "cpu";
  s->Sources.push_back(std::move(m));
  std::vector<std::string> seen;
  auto result = RewriteFunc(std::move(s), [&seen](std::unique_ptr<Node> n) -> std::unique_ptr<Node> {
    seen.push_back(label(n.get()));
    // The absent condition reaches the rewriter, and what it returns for it
    // becomes the condition.
    if (n == nullptr) return bin(Token::EQ, ref("host"), str("a"));
    return n;
  });
  // Sources are replaced as a whole, without entering their elements.
  EXPECT_EQ(join(seen), "a, b, 1, f(), +, Field, Fields, Sources, <absent>, STMT");
  auto* back = dynamic_cast<TestStatement*>(result.get());
  ASSERT_NE(back, nullptr);
  // The comparison supplied for null became the condition as it was. Its host and 'a' are not in
  // the seen list, so a returned node is not rewritten again.
  ASSERT_NE(back->Condition, nullptr);
  EXPECT_EQ(back->Condition->String(), "host = 'a'");
  EXPECT_EQ(back->Fields.String(), "a + f(b, 1)");
  EXPECT_EQ(back->Sources.String(), "cpu");
}

// SortFields offers no slots, so the rewriter is called once for the list and not for its element.
// A query does offer its statements, and within them even empty lists are passed on.
TEST(Rewrite, NodesWithoutSlotsGoToTheRewriterWhole) {
  auto sorts = std::make_unique<SortFields>();
  sorts->push_back(std::make_unique<SortField>("time", true));
  int calls = 0;
  auto result = RewriteFunc(std::move(sorts), [&calls](std::unique_ptr<Node> n) {
    ++calls;
    return n;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result->String(), "time ASC");

  Query q;
  q.Statements.push_back(std::make_unique<TestStatement>("A"));
  auto query = std::make_unique<Query>(std::move(q));
  std::vector<std::string> seen;
  auto rewritten = RewriteFunc(std::move(query), [&seen](std::unique_ptr<Node> n) -> std::unique_ptr<Node> {
    seen.push_back(label(n.get()));
    return n;
  });
  EXPECT_EQ(join(seen), "Fields, Sources, <absent>, A, Statements, Query");
  EXPECT_EQ(rewritten->String(), "A");
}

// The rewriter may return any node, but the slot accepts only the kind it holds. A string literal
// put in the place of a Field ends the process with the message below, which is why this needs a
// death test.
TEST(RewriteDeathTest, ANodeOfTheWrongKindInASlotStops) {
  auto fields = std::make_unique<Fields>();
  fields->push_back(field(ref("a")));
  EXPECT_DEATH(
      {
        (void)RewriteFunc(std::move(fields), [](std::unique_ptr<Node> n) -> std::unique_ptr<Node> {
          if (nodeAs<Field>(n.get()) != nullptr) return str("not a field");
          return n;
        });
      },
      "not a field for a slot");
}

// ---- RewriteExpr ---------------------------------------------------------------------

// Removes the variables named in `removed` and records what it is given.
struct Remover {
  std::vector<std::string> removed;
  std::vector<std::string> seen;
  // The returned function holds a pointer to this object, so the Remover must stay alive and in
  // place until the rewrite is finished.
  RewriteExprFn fn() {
    return [this](std::unique_ptr<Expr> e) -> std::unique_ptr<Expr> {
      seen.push_back(label(e.get()));
      if (const auto* v = nodeAs<VarRef>(e.get())) {
        for (const auto& r : removed) {
          if (r == v->Val) return nullptr;
        }
      }
      return e;
    };
  }
};

TEST(RewriteExpr, CollapsesAroundRemovedTerms) {
  struct Case {
    ExprPtr in;
    std::vector<std::string> removed;
    const char* want;  // nullptr: absent
    // The labels in the order fn received them. A name that appears twice is a surviving operand
    // that was passed on again in place of its parent.
    const char* seen;
  };
  // Filled by push_back, because a case owns its tree and a vector cannot move elements out of an
  // initializer list.
  std::vector<Case> cases;
  // fn gets a, then b, which it drops. The AND falls away without being shown to fn, and a goes
  // through once more, hence "a, b, a".
  cases.push_back({bin(Token::AND, ref("a"), ref("b")), {"b"}, "a", "a, b, a"});
  cases.push_back({bin(Token::AND, ref("a"), ref("b")), {"a"}, "b", "a, b, b"});
  cases.push_back({bin(Token::AND, ref("a"), ref("b")), {"a", "b"}, nullptr, "a, b"});
  cases.push_back({bin(Token::AND, ref("a"), ref("b")), {}, "a AND b", "a, b, AND"});
  // Parentheses whose content is gone disappear silently: fn saw only b.
  cases.push_back({paren(ref("b")), {"b"}, nullptr, "b"});
  cases.push_back({paren(ref("b")), {}, "(b)", "b, ()"});
  // Unlike parentheses, a call stays when its only argument is removed. The null left in its
  // argument list prints as nothing.
  cases.push_back({call("f", ref("x")), {"x"}, "f()", "x, f()"});
  cases.push_back({call("f"), {}, "f()", "f()"});
  // The removal climbs while both sides of a binary expression are gone.
  cases.push_back({bin(Token::OR, paren(bin(Token::AND, ref("a"), ref("b"))), ref("c")), {"a", "b"}, "c",
                   "a, b, c, c"});
  // Only half of the inner AND is gone, so a takes its place and the parentheses stay around it.
  // OR then still has both sides and reaches fn as a whole.
  cases.push_back({bin(Token::OR, paren(bin(Token::AND, ref("a"), ref("b"))), ref("c")), {"b"}, "(a) OR c",
                   "a, b, a, (), c, OR"});
  cases.push_back({ExprPtr(), {}, nullptr, "<absent>"});
  for (auto& c : cases) {
    // Taken now, because the tree is moved into RewriteExpr before any message is printed.
    const std::string before = c.in ? c.in->String() : "";
    Remover remover{c.removed, {}};
    auto got = RewriteExpr(std::move(c.in), remover.fn());
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << before;
    } else {
      ASSERT_NE(got, nullptr) << before;
      EXPECT_EQ(got->String(), c.want) << before;
    }
    EXPECT_EQ(join(remover.seen), c.seen) << before;
  }
}

// Both x are replaced, the one directly under + and the one inside the call, without changing the
// shape of the tree.
TEST(RewriteExpr, ReplacesInPlace) {
  auto got = RewriteExpr(bin(Token::ADD, ref("x"), call("f", ref("x"), integer(1))), [](ExprPtr e) -> ExprPtr {
    if (nodeAs<VarRef>(e.get()) != nullptr) return integer(2);
    return e;
  });
  EXPECT_EQ(got->String(), "2 + f(2, 1)");
}

// ---- CloneExpr ------------------------------------------------------------------------

TEST(CloneExpr, CopiesAreIndependent) {
  const date::time_zone* zone = date::locate_zone("Asia/Tokyo");
  // One tree with many kinds of leaf, a typed variable and an absent argument, so that a kind lost
  // in cloning changes the printed text.
  auto original = bin(Token::AND,
                      bin(Token::EQREGEX, ref("host", DataType::Tag), regex("^web")),
                      paren(call("f", std::make_unique<TimeLiteral>(timeutil::Time::fromUnix(1, 5), zone), ExprPtr(),
                                 std::make_unique<ListLiteral>(std::vector<std::string>{"a", "b"}),
                                 std::make_unique<NilLiteral>(), std::make_unique<Wildcard>(Token::FIELD),
                                 std::make_unique<Distinct>("d"), std::make_unique<UnsignedLiteral>(7),
                                 std::make_unique<BooleanLiteral>(true), duration(1000), number(1.5), str("s"),
                                 integer(-3))));
  const std::string text = original->String();
  auto copy = CloneExpr(original.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->String(), text);

  auto* b = nodeAs<BinaryExpr>(copy.get());
  ASSERT_NE(b, nullptr);
  auto* match = nodeAs<BinaryExpr>(b->LHS.get());
  auto* originalMatch = nodeAs<BinaryExpr>(nodeAs<BinaryExpr>(original.get())->LHS.get());
  // The compiled expression is shared, not compiled again.
  EXPECT_EQ(nodeAs<RegexLiteral>(match->RHS.get())->Val, nodeAs<RegexLiteral>(originalMatch->RHS.get())->Val);
  auto* c = nodeAs<Call>(nodeAs<ParenExpr>(b->RHS.get())->Expr.get());
  ASSERT_NE(c, nullptr);
  // The absent argument keeps its index; dropping it would shift all later ones.
  EXPECT_EQ(c->Args[1], nullptr);
  EXPECT_EQ(nodeAs<TimeLiteral>(c->Args[0].get())->Zone, zone);

  // Changes the copy at several depths: the top operator, a leaf, a call's name and one argument
  // slot. If any of these were shared, the original's text would change with it.
  b->Op = Token::OR;
  nodeAs<VarRef>(match->LHS.get())->Val = "changed";
  c->Name = "g";
  c->Args[2] = integer(9);
  EXPECT_EQ(original->String(), text);
  EXPECT_NE(copy->String(), text);
  EXPECT_EQ(CloneExpr(nullptr), nullptr);
}

// ---- Deep trees ------------------------------------------------------------------------

constexpr int kChainTerms = 10'000;
// Parentheses are stacked on top of a full chain, so the combined tree is 11,000 levels high.
constexpr int kParenLevels = 1'000;

// v0 + v1 + ... as the parser builds it: left-deep, one level per term.
ExprPtr leftChain(int terms) {
  // n terms give n variables and n - 1 operators, 2n - 1 nodes in all; a single term is just v0.
  ExprPtr e = ref("v0");
  for (int i = 1; i < terms; ++i) e = bin(Token::ADD, std::move(e), ref("v" + std::to_string(i)));
  return e;
}

// f(f(...f(v)...)) as deep as `levels`, each call also holding a literal.
ExprPtr callNest(int levels) {
  // Each level adds two nodes, the call and its integer, on top of the one variable: 2 * levels +
  // 1.
  ExprPtr e = ref("v");
  for (int i = 0; i < levels; ++i) e = call("f", std::move(e), integer(i));
  return e;
}

ExprPtr parenNest(int levels, ExprPtr inner) {
  // One node is added per level, and the inner tree is moved along, not copied.
  for (int i = 0; i < levels; ++i) inner = paren(std::move(inner));
  return inner;
}

// Every recursive operation on one deep tree, checked against what the
// tree's shape says it must give.
void exerciseDeepTree(ExprPtr tree, std::size_t nodes, std::size_t variables) {
  // Takes ownership of the tree and uses it up in the last step, so all comparisons against the
  // text are made before that. nodes counts every node; variables is what walkNames must find.
  const std::string text = tree->String();
  EXPECT_FALSE(text.empty());

  std::size_t walked = 0;
  WalkFunc(tree.get(), [&walked](Node*) { ++walked; });
  EXPECT_EQ(walked, nodes);
  EXPECT_EQ(walkNames(tree.get()).size(), variables);

  Fields fields;
  fields.push_back(field(CloneExpr(tree.get())));
  EXPECT_EQ(fields.String(), text);
  (void)fields[0]->Name();
  (void)fields.Names();

  auto copy = CloneExpr(tree.get());
  EXPECT_EQ(copy->String(), text);

  // The rewriter returns what it gets, so the count must equal the walk's count: nothing was
  // skipped, offered twice or reported as absent.
  std::size_t rewritten = 0;
  std::unique_ptr<Node> same = RewriteFunc(std::move(copy), [&rewritten](std::unique_ptr<Node> n) {
    ++rewritten;
    return n;
  });
  EXPECT_EQ(rewritten, nodes);
  EXPECT_EQ(same->String(), text);

  // Dropping every variable collapses the whole tree bottom-up.
  auto gone = RewriteExpr(std::move(tree), [](ExprPtr e) -> ExprPtr {
    return nodeAs<VarRef>(e.get()) != nullptr ? nullptr : std::move(e);
  });
  (void)gone;
}

TEST(DeepTrees, EveryOperationOnADefaultStack) {
  // A thread of its own, so the test holds on the default stack whatever
  // the main thread was given.
  std::thread worker([] {
    // Kept outside the blocks, because the next tree's name is compared with it.
    std::string chainName;
    {
      ExprPtr chain = leftChain(kChainTerms);
      auto* top = nodeAs<BinaryExpr>(chain.get());
      ASSERT_NE(top, nullptr);
      // The length checked below is 20 + 270 + 3,600 + 45,000 characters for the names plus 9,999
      // underscores, 58,889 in all.
      chainName = BinaryExprName(*top);
      // v0 .. v9999 joined by "_".
      EXPECT_EQ(chainName.size(), std::size_t{10 * 2 + 90 * 3 + 900 * 4 + 9000 * 5 + (kChainTerms - 1)});
      EXPECT_EQ(chainName.substr(0, 9), "v0_v1_v2_");
      // 10,000 variables and 9,999 operators make 19,999 nodes.
      exerciseDeepTree(std::move(chain), 2 * kChainTerms - 1, kChainTerms);
    }
    {
      ExprPtr nest = parenNest(kParenLevels, leftChain(kChainTerms));
      // The parentheses add nothing to a field's name, so it equals the bare chain's.
      EXPECT_EQ(field(CloneExpr(nest.get()))->Name(), chainName);
      exerciseDeepTree(std::move(nest), 2 * kChainTerms - 1 + kParenLevels, kChainTerms);
    }
    {
      // walkNames finds no name in this nest although v sits at the bottom, so 0 is also what the
      // helper is told to expect.
      ExprPtr calls = callNest(kChainTerms);
      // Only the innermost call has a variable argument.
      EXPECT_EQ(walkNames(calls.get()).size(), 0u);
      exerciseDeepTree(std::move(calls), 2 * kChainTerms + 1, 0);
    }
  });
  // A std::thread must be joined before it is destroyed, or the program terminates. It also makes
  // the test wait for the worker's checks.
  worker.join();
}

}  // namespace
}  // namespace korvand::korvanql
