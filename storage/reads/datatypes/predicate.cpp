/*
 * Turns predicate trees into protobuf wire bytes and back, and gives enums and hint flags their
 * text. Writing runs from the end of the buffer to its front: a node puts down its value, then its
 * children from last to first, then its type, so a length is known by the time its prefix is
 * written. Sizing is a separate walk that has to agree with the writing byte for byte. The walks
 * over a tree carry a level that starts at 1 for the root; past kMaxNodeDepth reading and writing
 * return an error, while sizing goes on without recursion.
 */
#include "storage/reads/datatypes/predicate.h"

#include <algorithm>
#include <bit>

#include "pkg/protocodec/registry.h"

namespace korvand::storage::reads::datatypes {

namespace pc = protocodec;
using pc::BackWriter;
using pc::delimitedSize;

size_t encodeVarintPredicate(uint8_t* buffer, size_t offset, uint64_t value) {
  return pc::encodeVarint(buffer, offset, value);
}

// Passing kPredicateErrors makes failures come out as this schema's own errors: the lone end-group
// key 0c gives ErrUnexpectedEndOfGroupPredicate.
Result<size_t> skipPredicate(std::string_view bytes) { return pc::skipField(bytes, kPredicateErrors); }

std::string String(Node_Type v) { return pc::enumText(Node_Type_name, v); }
std::string String(Node_Comparison v) { return pc::enumText(Node_Comparison_name, v); }
std::string String(Node_Logical v) { return pc::enumText(Node_Logical_name, v); }
// The path is the message's index, 0 for Node as in its kIndex, followed by the enum's index
// inside that message. The argument's value is ignored; its type picks the overload.
std::pair<std::string_view, std::vector<int>> EnumDescriptor(Node_Type) { return {Node::fileDescriptor(), {0, 0}}; }
std::pair<std::string_view, std::vector<int>> EnumDescriptor(Node_Comparison) {
  return {Node::fileDescriptor(), {0, 1}};
}
std::pair<std::string_view, std::vector<int>> EnumDescriptor(Node_Logical) { return {Node::fileDescriptor(), {0, 2}}; }

// ---- Members of the value oneof: each writes its key and value. ----

namespace {

// Writes a member of `size` bytes through its writer at the start of
// `buffer`, as MarshalTo promises.
template <typename Member>
Result<size_t> memberMarshalTo(const Member& member, std::span<uint8_t> buffer) {
  // BackWriter fills a span from its end, so given the whole buffer it would leave the member at
  // the tail. Cut to Size(), a 3-byte member in a 10-byte buffer lands in bytes 0 to 2 instead of
  // 7 to 9. The buffer must hold at least Size() bytes.
  size_t size = member.Size();
  return member.MarshalToSizedBuffer(buffer.first(size));
}

}  // namespace

// An empty string is still written, as key and zero length, because a set member must stay
// distinguishable from an unset value. For "ab" the size is 4: key, length and two characters.
#define KORVAND_STRING_MEMBER(Kind, Member, Key)                                            \
  size_t Kind::Size() const { return delimitedSize(Member.size()); }                        \
  Result<size_t> Kind::MarshalTo(std::span<uint8_t> b) const { return memberMarshalTo(*this, b); } \
  Result<size_t> Kind::MarshalToSizedBuffer(std::span<uint8_t> b) const {                   \
    BackWriter w(b);                                                                        \
    w.delimited(Key, Member);                                                               \
    return w.written();                                                                     \
  }
// The leading 1 is the key, which fits one byte for field numbers up to 15. Size and write must
// use the same ToWire: an unsigned 300 takes the two bytes ac 02, so its size is 3.
#define KORVAND_VARINT_MEMBER(Kind, Member, Key, ToWire)                                    \
  size_t Kind::Size() const { return 1 + binaryutil::UvarintSize(ToWire(Member)); }                      \
  Result<size_t> Kind::MarshalTo(std::span<uint8_t> b) const { return memberMarshalTo(*this, b); } \
  Result<size_t> Kind::MarshalToSizedBuffer(std::span<uint8_t> b) const {                   \
    BackWriter w(b);                                                                        \
    w.varintField(Key, ToWire(Member));                                                     \
    return w.written();                                                                     \
  }

namespace {
uint64_t boolToWire(bool v) { return v ? 1 : 0; }
// A negative number becomes a large unsigned one and takes ten varint bytes.
uint64_t int64ToWire(int64_t v) { return static_cast<uint64_t>(v); }
uint64_t uint64ToWire(uint64_t v) { return v; }
// Enums are widened to 64 bits with their sign, so -1 is also written in ten bytes, and
// unmarshalAt gets it back by keeping the low 32 bits.
uint64_t enumToWire(int32_t v) { return pc::widenEnum(v); }
}  // namespace

// A key is the field number times 8 plus the wire type: 0x1a is field 3 with wire type 2, 0x58 is
// field 11 with wire type 0. These numbers must match the cases in Node::unmarshalAt.
KORVAND_STRING_MEMBER(Node_StringValue, StringValue, 0x1a)
KORVAND_VARINT_MEMBER(Node_BooleanValue, BooleanValue, 0x20, boolToWire)
KORVAND_VARINT_MEMBER(Node_IntegerValue, IntegerValue, 0x28, int64ToWire)
KORVAND_VARINT_MEMBER(Node_UnsignedValue, UnsignedValue, 0x30, uint64ToWire)
KORVAND_STRING_MEMBER(Node_RegexValue, RegexValue, 0x42)
KORVAND_STRING_MEMBER(Node_TagRefValue, TagRefValue, 0x4a)
KORVAND_STRING_MEMBER(Node_FieldRefValue, FieldRefValue, 0x52)
KORVAND_VARINT_MEMBER(Node_Logical_, Logical, 0x58, enumToWire)
KORVAND_VARINT_MEMBER(Node_Comparison_, Comparison, 0x60, enumToWire)
#undef KORVAND_STRING_MEMBER
#undef KORVAND_VARINT_MEMBER

size_t Node_FloatValue::Size() const { return 9; }
Result<size_t> Node_FloatValue::MarshalTo(std::span<uint8_t> b) const { return memberMarshalTo(*this, b); }
Result<size_t> Node_FloatValue::MarshalToSizedBuffer(std::span<uint8_t> b) const {
  BackWriter w(b);
  // The value goes in before its key because the writer moves towards the front; on the wire 0x39,
  // field 7 with wire type 1, comes first.
  w.fixed64(std::bit_cast<uint64_t>(FloatValue));
  w.byte(0x39);
  return w.written();
}

// ---- Node ----

Node::~Node() {
  // A leaf or a node whose children were moved out ends here, which is what stops both ways of
  // taking a tree apart.
  if (Children.empty()) return;
  // Shallow trees are taken apart by plain recursion. Below a bound the
  // children of children move up into one flat list instead, so that no
  // tree, however deep, exhausts the stack.
  static thread_local int depth = 0;
  // The depth counter is per thread and counts the destructors now nested inside one another, so
  // it must go back down after the clear. A chain of 100,000 nodes recurses 64 times and leaves
  // the rest to the loop below.
  constexpr int kRecursionBound = 64;
  if (depth < kRecursionBound) {
    ++depth;
    Children.clear();
    --depth;
    return;
  }
  std::vector<Node> pending = std::move(Children);
  while (!pending.empty()) {
    // The node is moved out before pop_back destroys its slot. The moved-from node has no children
    // left, so that destructor returns at once.
    Node last = std::move(pending.back());
    pending.pop_back();
    // Growing the list moves nodes instead of copying them, since Node's move constructor is
    // noexcept; a copy would recurse through the subtree.
    for (Node& child : last.Children) pending.push_back(std::move(child));
    // These children are empty shells by now, so clearing them does not recurse, and it lets the
    // destructor of last return at once.
    last.Children.clear();
  }
}

std::vector<Node_Value> Node::XXX_OneofWrappers() {
  return {Node_StringValue{}, Node_BooleanValue{}, Node_IntegerValue{}, Node_UnsignedValue{},
          Node_FloatValue{},  Node_RegexValue{},   Node_TagRefValue{},  Node_FieldRefValue{},
          Node_Logical_{},    Node_Comparison_{}};
}

size_t Node::ownSize() const {
  // Type 0 is the default and is left out, while a set value counts even when it is zero. A node
  // of type 1 holding ComparisonEqual has an own size of 4: 08 01 and 60 00.
  size_t n = NodeType != 0 ? 1 + binaryutil::UvarintSize(pc::widenEnum(NodeType)) : 0;
  std::visit(
      [&](const auto& member) {
        // An unset value holds std::monostate, which has no Size(), so the call must be dropped at
        // compile time.
        if constexpr (!std::is_same_v<std::decay_t<decltype(member)>, std::monostate>) n += member.Size();
      },
      Value);
  return n;
}

size_t Node::Size() const { return sizeAt(1); }

size_t Node::sizeAt(int level) const {
  // Sizing has no way to report an error, so past the limit it still gives the true size and only
  // changes how it walks the tree.
  if (level > kMaxNodeDepth) return sizeWithoutRecursion();
  size_t n = ownSize();
  for (const Node& child : Children) n += delimitedSize(child.sizeAt(level + 1));
  return n;
}

// The size of a tree too deep to be written, computed with an explicit
// stack instead of the call stack.
size_t Node::sizeWithoutRecursion() const {
  // Stands for one suspended call: size starts as the node's own bytes and grows by each finished
  // child.
  struct Pending {
    const Node* node;
    size_t nextChild;
    size_t size;
  };
  std::vector<Pending> stack{{this, 0, ownSize()}};
  for (;;) {
    Pending& top = stack.back();
    if (top.nextChild < top.node->Children.size()) {
      // The child pointer leads into the tree and survives growth of the stack. The push below may
      // invalidate top, so the loop starts over and fetches it anew.
      const Node* child = &top.node->Children[top.nextChild++];
      stack.push_back({child, 0, child->ownSize()});
      continue;
    }
    size_t done = top.size;
    stack.pop_back();
    if (stack.empty()) return done;
    // A finished child counts in its parent with key and length added, as in sizeAt: 7 bytes of
    // child add 9.
    stack.back().size += delimitedSize(done);
  }
}

Result<size_t> Node::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  BackWriter w(buffer);
  // On failure part of the buffer may already have been overwritten, so its contents mean nothing
  // to the caller.
  if (Error e = writeAt(w, 1)) return fail(e);
  return w.written();
}

Error Node::writeAt(BackWriter& w, int level) const {
  if (level > kMaxNodeDepth) return pc::ErrMaxDepth;
  // The visitor returns nothing, so an error from the member is carried out through this variable.
  Error failure;
  std::visit(
      [&](const auto& member) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(member)>, std::monostate>) {
          size_t size = member.Size();
          // The member writes itself through its own writer, so its space is claimed first and it
          // is then handed exactly that range.
          w.advance(size);
          auto written = member.MarshalTo({w.front().data() + w.pos(), size});
          if (!written) failure = written.error();
        }
      },
      Value);
  if (failure) return failure;
  // Going from last to first while writing backwards leaves the children in list order on the
  // wire.
  for (size_t i = Children.size(); i-- > 0;) {
    size_t before = w.written();
    if (Error e = Children[i].writeAt(w, level + 1)) return e;
    // The length is what the child added to the count. With a 2-byte value already down and a
    // 5-byte child written, 7 - 2 gives 5 and the prefix is 12 05.
    w.prefix(0x12, w.written() - before);
  }
  if (NodeType != 0) w.varintField(0x08, pc::widenEnum(NodeType));
  return {};
}

// Merges into the node as it stands: children are appended, and a later type or value replaces an
// earlier one. Nothing is undone on failure, so whatever was read before the error remains.
Error Node::unmarshalAt(std::string_view bytes, int level) {
  if (level > kMaxNodeDepth) return pc::ErrMaxDepth;
  pc::Reader r(bytes, kPredicateErrors);
  while (r.more()) {
    int32_t field;
    uint32_t wire;
    if (!r.key("Node", field, wire)) return r.error;
    uint64_t v;
    std::string_view payload;
    // The members read alike by wire type.
    auto readString = [&](const char* name, auto make) -> bool {
      if (wire != 2) return r.wrongWireType(wire, name);
      if (!r.payload(payload)) return false;
      // Reached after the payload was read in full, so a truncated string leaves the previous
      // value in place. The text is copied because the payload is a view into the input.
      Value = make(std::string(payload));
      return true;
    };
    auto readVarint = [&](const char* name, auto make) -> bool {
      if (wire != 0) return r.wrongWireType(wire, name);
      if (!r.varint(v)) return false;
      Value = make(v);
      return true;
    };
    bool ok = true;
    switch (field) {
      case 1:
        // The call records the error in the reader and the comma then returns it.
        if (wire != 0) return r.wrongWireType(wire, "NodeType"), r.error;
        NodeType = NodeTypeLogicalExpression;
        ok = r.varint(v);
        // Keeps the low 32 bits, so 0x100000001 reads as 1. Numbers without a name in the enum are
        // kept as they are.
        if (ok) NodeType = static_cast<Node_Type>(static_cast<int32_t>(v));
        break;
      case 2:
        if (wire != 2) return r.wrongWireType(wire, "Children"), r.error;
        if (!r.payload(payload)) return r.error;
        // The child joins the list before it is decoded, so a failed child stays behind partly
        // filled.
        Children.emplace_back();
        if (Error e = Children.back().unmarshalAt(payload, level + 1)) return e;
        break;
      case 3:
        ok = readString("StringValue", [](std::string s) { return Node_StringValue{std::move(s)}; });
        break;
      case 4:
        ok = readVarint("BooleanValue", [](uint64_t x) { return Node_BooleanValue{x != 0}; });
        break;
      case 5:
        ok = readVarint("IntegerValue", [](uint64_t x) { return Node_IntegerValue{static_cast<int64_t>(x)}; });
        break;
      case 6:
        ok = readVarint("UnsignedValue", [](uint64_t x) { return Node_UnsignedValue{x}; });
        break;
      case 7:
        if (wire != 1) return r.wrongWireType(wire, "FloatValue"), r.error;
        ok = r.fixed64(v);
        if (ok) Value = Node_FloatValue{std::bit_cast<double>(v)};
        break;
      case 8:
        ok = readString("RegexValue", [](std::string s) { return Node_RegexValue{std::move(s)}; });
        break;
      case 9:
        ok = readString("TagRefValue", [](std::string s) { return Node_TagRefValue{std::move(s)}; });
        break;
      case 10:
        ok = readString("FieldRefValue", [](std::string s) { return Node_FieldRefValue{std::move(s)}; });
        break;
      case 11:
        ok = readVarint("Logical", [](uint64_t x) {
          return Node_Logical_{static_cast<Node_Logical>(static_cast<int32_t>(x))};
        });
        break;
      case 12:
        ok = readVarint("Comparison", [](uint64_t x) {
          return Node_Comparison_{static_cast<Node_Comparison>(static_cast<int32_t>(x))};
        });
        break;
      default:
        // Unknown fields are stepped over and not stored, so they are gone when the node is
        // written again.
        ok = r.skip();
    }
    if (!ok) return r.error;
  }
  return {};
}

// ---- Predicate ----

size_t Predicate::Size() const { return Root ? delimitedSize(Root->Size()) : 0; }

Result<size_t> Predicate::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  BackWriter w(buffer);
  if (Root) {
    if (Error e = Root->writeAt(w, 1)) return fail(e);
    // The root is the first thing in this buffer, so the whole count is its length. An empty root
    // still gives 0a 00, which keeps it apart from no root at all.
    w.prefix(0x0a, w.written());
  }
  return w.written();
}

Error Predicate::Unmarshal(std::string_view bytes) {
  pc::Reader r(bytes, kPredicateErrors);
  while (r.more()) {
    int32_t field;
    uint32_t wire;
    if (!r.key("Predicate", field, wire)) return r.error;
    if (field == 1) {
      if (wire != 2) return r.wrongWireType(wire, "Root"), r.error;
      std::string_view payload;
      if (!r.payload(payload)) return r.error;
      // A repeated root field must go on filling the existing root; replacing it would drop the
      // children read so far.
      if (!Root) Root.emplace();
      // The root counts as level 1, so the predicate around it uses up none of the allowed depth.
      if (Error e = Root->unmarshalAt(payload, 1)) return e;
    } else if (!r.skip()) {
      return r.error;
    }
  }
  return {};
}

// ---- HintFlags ----

std::string HintFlags::String() const {
  if (bits_ == 0) return "HINT_NONE";
  std::vector<std::pair<uint32_t, std::string_view>> named;
  // Without a registered enum the list stays empty, and set bits then give an empty text.
  if (const pc::EnumValues* values = pc::registeredEnumValues("zidurorazu.platform.storage.ReadGroupRequest_HintFlags")) {
    for (const auto& [name, value] : *values) {
      auto bits = static_cast<uint32_t>(value);
      // The zero value has to be passed over, since its mask test would succeed for any flags. The
      // test asks for all bits of a value to be set.
      if (bits != 0 && (bits_ & bits) == bits) named.emplace_back(bits, name);
    }
  }
  // Pairs sort by bits first, so the text does not depend on the order of the registry's table.
  std::sort(named.begin(), named.end());
  std::string out;
  for (const auto& [bits, name] : named) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

}  // namespace korvand::storage::reads::datatypes
