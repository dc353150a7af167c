// The predicate tree that read requests carry to select series, and the
// read hint flags. Nothing here evaluates a predicate: the records exist
// with their codec, text forms and registration. Records are plain values
// with no lock; whoever shares one between threads guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/errors/errors.h"
#include "pkg/protocodec/codec.h"
#include "pkg/protocodec/message.h"

namespace korvand::storage::reads::datatypes {

// The predicate schema file's own fixed errors.
extern const ErrorDef ErrInvalidLengthPredicate;
extern const ErrorDef ErrIntOverflowPredicate;
extern const ErrorDef ErrUnexpectedEndOfGroupPredicate;
extern const protocodec::FileErrors kPredicateErrors;

// Trees nested deeper than this are refused when read and when written,
// so that neither side can exhaust the stack.
inline constexpr int kMaxNodeDepth = 100;

size_t encodeVarintPredicate(uint8_t* buffer, size_t offset, uint64_t value);
constexpr size_t sovPredicate(uint64_t x) { return binaryutil::UvarintSize(x); }
Result<size_t> skipPredicate(std::string_view bytes);

enum Node_Type : int32_t {
  NodeTypeLogicalExpression = 0,
  NodeTypeComparisonExpression = 1,
  NodeTypeParenExpression = 2,
  NodeTypeTagRef = 3,
  NodeTypeLiteral = 4,
  NodeTypeFieldRef = 5,
};

enum Node_Comparison : int32_t {
  ComparisonEqual = 0,
  ComparisonNotEqual = 1,
  ComparisonStartsWith = 2,
  ComparisonRegex = 3,
  ComparisonNotRegex = 4,
  ComparisonLess = 5,
  ComparisonLessEqual = 6,
  ComparisonGreater = 7,
  ComparisonGreaterEqual = 8,
};

enum Node_Logical : int32_t {
  LogicalAnd = 0,
  LogicalOr = 1,
};

extern const protocodec::EnumNames& Node_Type_name;
extern const protocodec::EnumValues& Node_Type_value;
extern const protocodec::EnumNames& Node_Comparison_name;
extern const protocodec::EnumValues& Node_Comparison_value;
extern const protocodec::EnumNames& Node_Logical_name;
extern const protocodec::EnumValues& Node_Logical_value;

// Text form of a value; a value outside the table gives its number.
std::string String(Node_Type v);
std::string String(Node_Comparison v);
std::string String(Node_Logical v);
// The compressed descriptor of the predicate file and the enum's path in it.
std::pair<std::string_view, std::vector<int>> EnumDescriptor(Node_Type v);
std::pair<std::string_view, std::vector<int>> EnumDescriptor(Node_Comparison v);
std::pair<std::string_view, std::vector<int>> EnumDescriptor(Node_Logical v);

// The members of a node's value oneof. Each writes its one field.
#define KORVAND_NODE_VALUE_MEMBER(Kind, Member, Type, Init) \
  KORVAND_PROTO_ONEOF_MEMBER(Kind, Member, Type, Init, isNode_Value)
KORVAND_NODE_VALUE_MEMBER(Node_StringValue, StringValue, std::string, {})
KORVAND_NODE_VALUE_MEMBER(Node_BooleanValue, BooleanValue, bool, false)
KORVAND_NODE_VALUE_MEMBER(Node_IntegerValue, IntegerValue, int64_t, 0)
KORVAND_NODE_VALUE_MEMBER(Node_UnsignedValue, UnsignedValue, uint64_t, 0)
KORVAND_NODE_VALUE_MEMBER(Node_FloatValue, FloatValue, double, 0)
KORVAND_NODE_VALUE_MEMBER(Node_RegexValue, RegexValue, std::string, {})
KORVAND_NODE_VALUE_MEMBER(Node_TagRefValue, TagRefValue, std::string, {})
KORVAND_NODE_VALUE_MEMBER(Node_FieldRefValue, FieldRefValue, std::string, {})
KORVAND_NODE_VALUE_MEMBER(Node_Logical_, Logical, Node_Logical, LogicalAnd)
KORVAND_NODE_VALUE_MEMBER(Node_Comparison_, Comparison, Node_Comparison, ComparisonEqual)
#undef KORVAND_NODE_VALUE_MEMBER

// Unset, or exactly one member, in declaration order.
using Node_Value = std::variant<std::monostate, Node_StringValue, Node_BooleanValue, Node_IntegerValue,
                                Node_UnsignedValue, Node_FloatValue, Node_RegexValue, Node_TagRefValue,
                                Node_FieldRefValue, Node_Logical_, Node_Comparison_>;

// One node of a predicate expression tree. The schema does not tie node
// types to members or to a number of children.
class Node : public protocodec::MessageOps<Node> {
 public:
  static constexpr std::string_view kTypeName = "zidurorazu.platform.storage.Node";
  static constexpr int kIndex[] = {0};
  static std::string_view fileDescriptor();

  Node_Type NodeType = NodeTypeLogicalExpression;
  std::vector<Node> Children;
  Node_Value Value;

  Node() = default;
  Node(const Node&) = default;
  Node(Node&&) noexcept = default;
  Node& operator=(const Node&) = default;
  Node& operator=(Node&&) noexcept = default;
  // Takes deep trees apart without recursing.
  ~Node();

  void Reset() { *this = Node(); }

  Node_Type GetNodeType() const { return NodeType; }
  const std::vector<Node>& GetChildren() const { return Children; }
  const Node_Value& GetValue() const { return Value; }
  std::string GetStringValue() const { return member<Node_StringValue>(&Node_StringValue::StringValue, {}); }
  bool GetBooleanValue() const { return member<Node_BooleanValue>(&Node_BooleanValue::BooleanValue, false); }
  int64_t GetIntegerValue() const { return member<Node_IntegerValue>(&Node_IntegerValue::IntegerValue, 0); }
  uint64_t GetUnsignedValue() const { return member<Node_UnsignedValue>(&Node_UnsignedValue::UnsignedValue, 0); }
  double GetFloatValue() const { return member<Node_FloatValue>(&Node_FloatValue::FloatValue, 0.0); }
  std::string GetRegexValue() const { return member<Node_RegexValue>(&Node_RegexValue::RegexValue, {}); }
  std::string GetTagRefValue() const { return member<Node_TagRefValue>(&Node_TagRefValue::TagRefValue, {}); }
  std::string GetFieldRefValue() const { return member<Node_FieldRefValue>(&Node_FieldRefValue::FieldRefValue, {}); }
  Node_Logical GetLogical() const { return member<Node_Logical_>(&Node_Logical_::Logical, LogicalAnd); }
  Node_Comparison GetComparison() const {
    return member<Node_Comparison_>(&Node_Comparison_::Comparison, ComparisonEqual);
  }
  // One value of each member kind, in declaration order.
  static std::vector<Node_Value> XXX_OneofWrappers();

  size_t Size() const;
  Result<std::string> Marshal() const { return protocodec::marshal(*this); }
  Result<size_t> MarshalTo(std::span<uint8_t> buffer) const { return protocodec::marshalTo(*this, buffer); }
  Result<size_t> MarshalToSizedBuffer(std::span<uint8_t> buffer) const;
  Error Unmarshal(std::string_view bytes) { return unmarshalAt(bytes, 1); }

  bool operator==(const Node&) const = default;

 private:
  friend class Predicate;
  template <typename Kind, typename T>
  T member(T Kind::*field, std::type_identity_t<T> zero) const {
    const Kind* m = std::get_if<Kind>(&Value);
    return m ? m->*field : zero;
  }
  // `level` counts this node: 1 for a root.
  size_t sizeAt(int level) const;
  size_t sizeWithoutRecursion() const;
  size_t ownSize() const;
  Error writeAt(protocodec::BackWriter& out, int level) const;
  Error unmarshalAt(std::string_view bytes, int level);
};

// A series filter: a tree with an optional root; no root is an empty
// predicate.
class Predicate : public protocodec::MessageOps<Predicate> {
 public:
  static constexpr std::string_view kTypeName = "zidurorazu.platform.storage.Predicate";
  static constexpr int kIndex[] = {1};
  static std::string_view fileDescriptor();

  std::optional<Node> Root;

  void Reset() { Root.reset(); }
  const Node* GetRoot() const { return Root ? &*Root : nullptr; }

  size_t Size() const;
  Result<std::string> Marshal() const { return protocodec::marshal(*this); }
  Result<size_t> MarshalTo(std::span<uint8_t> buffer) const { return protocodec::marshalTo(*this, buffer); }
  Result<size_t> MarshalToSizedBuffer(std::span<uint8_t> buffer) const;
  Error Unmarshal(std::string_view bytes);

  bool operator==(const Predicate&) const = default;
};

// The read hints of a grouped read: a 32-bit set whose named bits are the
// values of the hint-flag enum; the other bits are carried as they are.
class HintFlags {
 public:
  HintFlags() = default;
  explicit HintFlags(uint32_t bits) : bits_(bits) {}

  uint32_t bits() const { return bits_; }
  bool NoPoints() const { return (bits_ & 1) != 0; }
  bool NoSeries() const { return (bits_ & 2) != 0; }
  bool HintSchemaAllTime() const { return (bits_ & 4) != 0; }
  void SetNoPoints() { bits_ |= 1; }
  void SetNoSeries() { bits_ |= 2; }
  void SetHintSchemaAllTime() { bits_ |= 4; }

  // "HINT_NONE" for 0, else the names of the set named bits in ascending
  // bit order, joined by ",".
  std::string String() const;

  bool operator==(const HintFlags&) const = default;

 private:
  uint32_t bits_ = 0;
};

}  // namespace korvand::storage::reads::datatypes
