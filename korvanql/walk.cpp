// Walk, Rewrite, RewriteExpr and CloneExpr run on explicit work lists
// rather than the call stack, so that the depth of a tree is bounded by
// memory, not by the thread's stack.
#include <cstddef>

#include "korvanql/ast.h"

namespace korvand::korvanql {

// Counts slots, not operands that are present: a binary expression has 2 even if one is null.
// Kinds that fall to the default have 0 and are leaves to the loops that use this.
std::size_t operandCount(const Expr& e) {
  switch (e.type()) {
    case NodeType::BinaryExpr: return 2;
    case NodeType::ParenExpr: return 1;
    case NodeType::Call: return static_cast<const Call&>(e).Args.size();
    default: return 0;
  }
}

// The index must be below operandCount(e). A leaf must not come here, because the default branch
// casts whatever is left to Call. The returned reference is the owning slot itself, so the caller
// can move the operand out and store another in its place.
std::unique_ptr<Expr>& operand(Expr& e, std::size_t i) {
  switch (e.type()) {
    case NodeType::BinaryExpr: {
      auto& b = static_cast<BinaryExpr&>(e);
      return i == 0 ? b.LHS : b.RHS;
    }
    case NodeType::ParenExpr: return static_cast<ParenExpr&>(e).Expr;
    default: return static_cast<Call&>(e).Args[i];
  }
}

// The const_cast only reuses the switch above; nothing is written. The pointer is borrowed and may
// be null.
const Expr* operand(const Expr& e, std::size_t i) { return operand(const_cast<Expr&>(e), i).get(); }

// ---- Walk -----------------------------------------------------------------------------

void Walk(Visitor& v, Node* root) {
  if (root == nullptr) return;
  struct Item {
    // Stored per item, because Visit may return a different visitor for the children of a node
    // than the one that handles its siblings.
    Visitor* visitor;
    WalkChild child;
  };
  std::vector<Item> stack{{&v, {root, false}}};
  WalkChildren children;
  while (!stack.empty()) {
    // A copy, since pop_back ends the element and the pushes below may move the stack's storage.
    const Item item = stack.back();
    stack.pop_back();
    if (item.child.node == nullptr) {
      // An absent slot has no children, so the returned visitor is of no use.
      if (item.child.offerWhenAbsent) (void)item.visitor->Visit(nullptr);
      continue;
    }
    // Children are collected only after Visit returns, so changes the visitor makes to this node's
    // children are seen. Siblings already wait on the stack as plain pointers, so a visitor must
    // not destroy them.
    Visitor* next = item.visitor->Visit(item.child.node);
    if (next == nullptr) continue;
    children.clear();
    item.child.node->walkChildren(children);
    // Last child first, so that the first is visited (with its whole
    // subtree) before its next sibling.
    for (std::size_t i = children.size(); i-- > 0;) stack.push_back({next, children[i]});
  }
}

// The visitor returns itself for all nodes, so nothing is pruned. fn has to accept null, which it
// gets for absent slots that are offered; for a null root it is not called at all.
void WalkFunc(Node* node, const std::function<void(Node*)>& fn) {
  class FuncVisitor final : public Visitor {
   public:
    explicit FuncVisitor(const std::function<void(Node*)>& fn) : fn_(fn) {}
    Visitor* Visit(Node* node) override {
      fn_(node);
      return this;
    }

   private:
    // A reference is enough because the visitor lives only as long as this call.
    const std::function<void(Node*)>& fn_;
  } visitor(fn);
  Walk(visitor, node);
}

// ---- Rewrite ----------------------------------------------------------------------------

std::unique_ptr<Node> Rewrite(Rewriter& r, std::unique_ptr<Node> root) {
  // An absent root still reaches the rewriter, which may supply a node for it.
  if (root == nullptr) return r.Rewrite(nullptr);
  // One frame per node whose slots are being rewritten; `parent` is where
  // the rewriter's result for the node goes.
  struct Frame {
    // The frame owns the node while its children are out. The stack may grow and move its frames,
    // but the node keeps its heap address.
    std::unique_ptr<Node> node;
    RewriteSlots slots;
    std::size_t next = 0;
    RewriteSlot parent;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{std::move(root), {}, 0, {}});
  stack.back().node->rewriteSlots(stack.back().slots);
  for (;;) {
    Frame& top = stack.back();
    if (top.next < top.slots.size()) {
      // Copied, because pushing a frame below can invalidate top. The index advances first, so the
      // loop resumes at the next slot when the child's frame is finished.
      const RewriteSlot slot = top.slots[top.next++];
      std::unique_ptr<Node> child = slot.take(slot.place);
      RewriteSlots childSlots;
      if (child != nullptr) child->rewriteSlots(childSlots);
      // Leaves and absent children have nothing to wait for and are rewritten at once, without a
      // frame. For a + b only the + gets one: a and b are put back first, then + itself goes to
      // the rewriter.
      if (childSlots.empty()) {
        slot.put(slot.place, r.Rewrite(std::move(child)));
      } else {
        stack.push_back(Frame{std::move(child), std::move(childSlots), 0, slot});
      }
      continue;
    }
    // Moved out before the pop, so the node and the way back to its parent survive. All its slots
    // are filled again by now, so the rewriter sees a complete node.
    Frame done = std::move(top);
    stack.pop_back();
    std::unique_ptr<Node> result = r.Rewrite(std::move(done.node));
    if (stack.empty()) return result;
    done.parent.put(done.parent.place, std::move(result));
  }
}

// Post-order as in Rewrite: fn gets each node after its slots are done, owns it, and returns what
// takes its place.
std::unique_ptr<Node> RewriteFunc(std::unique_ptr<Node> node, const RewriteFn& fn) {
  class FuncRewriter final : public Rewriter {
   public:
    explicit FuncRewriter(const RewriteFn& fn) : fn_(fn) {}
    std::unique_ptr<Node> Rewrite(std::unique_ptr<Node> node) override { return fn_(std::move(node)); }

   private:
    const RewriteFn& fn_;
  } rewriter(fn);
  return Rewrite(rewriter, std::move(node));
}

// ---- RewriteExpr -------------------------------------------------------------------------

namespace {

// The result for a composite expression whose operands are rewritten.
std::unique_ptr<Expr> finishRewrite(std::unique_ptr<Expr> e, const RewriteExprFn& fn) {
  // Removal climbs through here. If fn drops a and b in (a AND b) OR c, AND yields null, the
  // parentheses then yield null, and OR is replaced by c.
  switch (e->type()) {
    case NodeType::BinaryExpr: {
      auto& b = static_cast<BinaryExpr&>(*e);
      if (b.LHS != nullptr && b.RHS != nullptr) return fn(std::move(e));
      // The expression drops out; its surviving operand, already passed
      // through fn, goes through fn once more in its place.
      if (b.LHS != nullptr) return fn(std::move(b.LHS));
      if (b.RHS != nullptr) return fn(std::move(b.RHS));
      // With both operands gone fn is not asked, so it cannot put something in place of the
      // expression. Empty parentheses are treated alike.
      return nullptr;
    }
    case NodeType::ParenExpr:
      if (static_cast<ParenExpr&>(*e).Expr == nullptr) return nullptr;
      return fn(std::move(e));
    // A call is kept even if arguments were removed; their places stay in Args as null.
    default: return fn(std::move(e));
  }
}

}  // namespace

std::unique_ptr<Expr> RewriteExpr(std::unique_ptr<Expr> root, const RewriteExprFn& fn) {
  // A leaf or an absent root has no operands to visit and goes straight to fn.
  if (!isCompositeExpr(root.get())) return fn(std::move(root));
  struct Frame {
    std::unique_ptr<Expr> node;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({std::move(root), 0});
  for (;;) {
    Frame& top = stack.back();
    if (top.next < operandCount(*top.node)) {
      // The slot lies inside the heap node, not in the stack. next is advanced already, which is
      // why the result is later stored at next - 1.
      std::unique_ptr<Expr>& slot = operand(*top.node, top.next++);
      if (isCompositeExpr(slot.get())) {
        // Moved out before the push, because the frame takes over ownership until the result is
        // written back into the slot.
        std::unique_ptr<Expr> child = std::move(slot);
        stack.push_back({std::move(child), 0});
      } else {
        // fn may return null, which leaves the slot empty for finishRewrite to deal with.
        slot = fn(std::move(slot));
      }
      continue;
    }
    std::unique_ptr<Expr> node = std::move(top.node);
    stack.pop_back();
    std::unique_ptr<Expr> result = finishRewrite(std::move(node), fn);
    if (stack.empty()) return result;
    Frame& parent = stack.back();
    operand(*parent.node, parent.next - 1) = std::move(result);
  }
}

// ---- CloneExpr ------------------------------------------------------------------------------

namespace {

// Null gives null, so an absent operand stays absent in the copy. A leaf kind without a case here
// also comes out as null, so a new kind needs its own line.
std::unique_ptr<Expr> cloneLeaf(const Expr* e) {
  if (e == nullptr) return nullptr;
  switch (e->type()) {
    case NodeType::BooleanLiteral: return std::make_unique<BooleanLiteral>(static_cast<const BooleanLiteral*>(e)->Val);
    case NodeType::DurationLiteral:
      return std::make_unique<DurationLiteral>(static_cast<const DurationLiteral*>(e)->Val);
    case NodeType::IntegerLiteral: return std::make_unique<IntegerLiteral>(static_cast<const IntegerLiteral*>(e)->Val);
    case NodeType::UnsignedLiteral:
      return std::make_unique<UnsignedLiteral>(static_cast<const UnsignedLiteral*>(e)->Val);
    case NodeType::NumberLiteral: return std::make_unique<NumberLiteral>(static_cast<const NumberLiteral*>(e)->Val);
    case NodeType::StringLiteral: return std::make_unique<StringLiteral>(static_cast<const StringLiteral*>(e)->Val);
    // The zone is handed over as it is, so the copy refers to the same zone.
    case NodeType::TimeLiteral: {
      const auto* t = static_cast<const TimeLiteral*>(e);
      return std::make_unique<TimeLiteral>(t->Val, t->Zone);
    }
    // The compiled expression is immutable and shared with the copy.
    case NodeType::RegexLiteral: return std::make_unique<RegexLiteral>(static_cast<const RegexLiteral*>(e)->Val);
    case NodeType::ListLiteral: return std::make_unique<ListLiteral>(static_cast<const ListLiteral*>(e)->Vals);
    case NodeType::NilLiteral: return std::make_unique<NilLiteral>();
    case NodeType::Distinct: return std::make_unique<Distinct>(static_cast<const Distinct*>(e)->Val);
    case NodeType::VarRef: {
      const auto* v = static_cast<const VarRef*>(e);
      // The type goes along with the name, so a cast such as ::tag survives the copy.
      return std::make_unique<VarRef>(v->Val, v->Type);
    }
    case NodeType::Wildcard: return std::make_unique<Wildcard>(static_cast<const Wildcard*>(e)->Type);
    default: return nullptr;
  }
}

}  // namespace

std::unique_ptr<Expr> CloneExpr(const Expr* root) {
  return foldExpr<std::unique_ptr<Expr>>(
      root, cloneLeaf, [](const Expr*) { return true; },
      [](const Expr* e, std::vector<std::unique_ptr<Expr>>& operands) -> std::unique_ptr<Expr> {
        // The operands arrive already cloned and in order, left before right, and are moved into
        // the new node. For a call the whole vector moves, null entries included, so argument
        // positions are kept.
        switch (e->type()) {
          case NodeType::BinaryExpr:
            return std::make_unique<BinaryExpr>(static_cast<const BinaryExpr*>(e)->Op, std::move(operands[0]),
                                                std::move(operands[1]));
          case NodeType::ParenExpr: return std::make_unique<ParenExpr>(std::move(operands[0]));
          default: return std::make_unique<Call>(static_cast<const Call*>(e)->Name, std::move(operands));
        }
      });
}

}  // namespace korvand::korvanql
