/*
 * Pins the predicate codec to exact bytes and error texts, so a change in wire form shows up even
 * if reading and writing change together. Small trees are built by two helpers or spelled out as
 * hex and run through encoding, decoding and failure cases. Further tests hold the depth limit at
 * its edge and far beyond it, then cover getters, enum and hint texts, and the descriptor.
 */
#include "storage/reads/datatypes/predicate.h"

#include <gtest/gtest.h>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/protocodec/registry.h"
#include "pkg/protocodec/testing/hex.h"
#include "storage/reads/datatypes/storage_common.h"

namespace korvand::storage::reads::datatypes {
namespace {

using protocodec::testing::bytes;
using protocodec::testing::expectEncoding;
using protocodec::testing::hex;

// The node type stays 0 and is not written, so the encoding of such a node is the value's bytes
// alone.
Node nodeWith(Node_Value value) {
  Node node;
  node.Value = std::move(value);
  return node;
}

// A chain of `levels` nodes, each the only child of the one above.
Node chain(int levels) {
  // The root counts as the first level, so the loop adds levels - 1 nodes. The pointer stays valid
  // because no list on the chain gets a second child.
  Node root;
  Node* at = &root;
  for (int i = 1; i < levels; ++i) at = &at->Children.emplace_back();
  return root;
}

// ---- Encoding ----

TEST(PredicateEncoding, EveryValueMemberIsWrittenWhenSet) {
  // The zero cases matter most: an empty string, false and 0 are still written, because being set
  // is information of its own. The -1 cases show sign extension to ten bytes for integers and
  // enums alike.
  const std::pair<Node_Value, const char*> cases[] = {
      {Node_StringValue{""}, "1a 00"},
      {Node_StringValue{"ab"}, "1a 02 61 62"},
      {Node_BooleanValue{false}, "20 00"},
      {Node_BooleanValue{true}, "20 01"},
      {Node_IntegerValue{0}, "28 00"},
      {Node_IntegerValue{-1}, "28 ff ff ff ff ff ff ff ff ff 01"},
      {Node_UnsignedValue{300}, "30 ac 02"},
      {Node_FloatValue{1.5}, "39 00 00 00 00 00 00 f8 3f"},
      {Node_RegexValue{"r"}, "42 01 72"},
      {Node_TagRefValue{"t"}, "4a 01 74"},
      {Node_FieldRefValue{"f"}, "52 01 66"},
      {Node_Logical_{LogicalOr}, "58 01"},
      {Node_Logical_{static_cast<Node_Logical>(-1)}, "58 ff ff ff ff ff ff ff ff ff 01"},
      {Node_Comparison_{ComparisonGreaterEqual}, "60 08"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(expected);
    expectEncoding(nodeWith(value), expected);
  }
}

TEST(PredicateEncoding, TreesAndRoots) {
  expectEncoding(Node{}, "");
  Predicate empty;
  expectEncoding(empty, "");
  Predicate emptyRoot;
  emptyRoot.Root.emplace();
  // An empty root costs two bytes where a missing one costs none, so reading can tell them apart.
  expectEncoding(emptyRoot, "0a 00");

  // tag = "v": a comparison of a tag reference and a literal.
  Node comparison;
  comparison.NodeType = NodeTypeComparisonExpression;
  Node tagRef = nodeWith(Node_TagRefValue{"tag"});
  tagRef.NodeType = NodeTypeTagRef;
  Node literal = nodeWith(Node_StringValue{"v"});
  literal.NodeType = NodeTypeLiteral;
  comparison.Children = {tagRef, literal};
  comparison.Value = Node_Comparison_{ComparisonEqual};
  Predicate predicate;
  predicate.Root = comparison;
  // Length 0x14 is 20: 2 bytes of node type, 9 for the tag reference with its key and length, 7
  // for the literal and 2 for the comparison. The value 60 00 comes last since fields go out in
  // ascending number.
  expectEncoding(predicate, "0a 14 08 01 12 07 08 03 4a 03 74 61 67 12 05 08 04 1a 01 76 60 00");
}

// ---- Decoding ----

TEST(PredicateDecoding, LastValueMemberWinsAndRootsMerge) {
  Node node;
  // Field 3 sets the string "a", then field 5 sets 7. Both live in the same variant, so the string
  // is gone afterwards.
  ASSERT_FALSE(node.Unmarshal(bytes("1a 01 61 28 07")));
  EXPECT_EQ(node.GetIntegerValue(), 7);
  EXPECT_EQ(node.GetStringValue(), "");
  EXPECT_TRUE(std::holds_alternative<Node_IntegerValue>(node.GetValue()));

  Node booleans;
  ASSERT_FALSE(booleans.Unmarshal(bytes("20 00")));
  EXPECT_TRUE(std::holds_alternative<Node_BooleanValue>(booleans.Value));  // set, though false
  // Decodes into the same node without a reset. The new value replaces false, and 5 reads as true
  // because the test is for non-zero.
  ASSERT_FALSE(booleans.Unmarshal(bytes("20 05")));
  EXPECT_TRUE(booleans.GetBooleanValue());

  Node logical;
  ASSERT_FALSE(logical.Unmarshal(bytes("58 ff ff ff ff ff ff ff ff ff 01")));
  EXPECT_EQ(logical.GetLogical(), -1);

  // A second root merges into the first: children append, the type and the
  // value member it carries replace.
  Predicate predicate;
  // The first root has 6 bytes: type 1, an empty child and an empty string. The second has 4:
  // another empty child and the integer 2. The type survives because the second root does not
  // carry one.
  ASSERT_FALSE(predicate.Unmarshal(bytes("0a 06 08 01 12 00 1a 00 0a 04 12 00 28 02")));
  ASSERT_NE(predicate.GetRoot(), nullptr);
  EXPECT_EQ(predicate.GetRoot()->GetNodeType(), NodeTypeComparisonExpression);
  EXPECT_EQ(predicate.GetRoot()->GetChildren().size(), 2u);
  EXPECT_EQ(predicate.GetRoot()->GetIntegerValue(), 2);
}

TEST(PredicateDecoding, Failures) {
  // A single key byte is enough for the wire type cases, as the type is checked before any payload
  // is read. 04 is field 0 with wire type 4 and reports the end group, not the illegal tag. 6e is
  // the unknown field 13, so its wire type 6 is found while skipping. In 12 01 04 the child's
  // error comes out unchanged.
  const std::pair<const char*, const char*> nodeCases[] = {
      {"04", "proto: Node: wiretype end group for non-group"},
      {"00", "proto: Node: illegal tag 0 (wire type 0)"},
      {"0a", "proto: wrong wireType = 2 for field NodeType"},
      {"10", "proto: wrong wireType = 0 for field Children"},
      {"18", "proto: wrong wireType = 0 for field StringValue"},
      {"22", "proto: wrong wireType = 2 for field BooleanValue"},
      {"29", "proto: wrong wireType = 1 for field IntegerValue"},
      {"35", "proto: wrong wireType = 5 for field UnsignedValue"},
      {"38", "proto: wrong wireType = 0 for field FloatValue"},
      {"40", "proto: wrong wireType = 0 for field RegexValue"},
      {"48", "proto: wrong wireType = 0 for field TagRefValue"},
      {"50", "proto: wrong wireType = 0 for field FieldRefValue"},
      {"5a", "proto: wrong wireType = 2 for field Logical"},
      {"61", "proto: wrong wireType = 1 for field Comparison"},
      {"39 00 00", "unexpected EOF"},
      {"12 02 12 05", "unexpected EOF"},
      {"6e", "proto: illegal wireType 6"},
      {"12 01 04", "proto: Node: wiretype end group for non-group"},
  };
  for (auto [input, text] : nodeCases) {
    SCOPED_TRACE(input);
    Node node;
    EXPECT_EQ(node.Unmarshal(bytes(input)).text(), text);
  }
  const std::pair<const char*, const char*> predicateCases[] = {
      {"04", "proto: Predicate: wiretype end group for non-group"},
      {"00", "proto: Predicate: illegal tag 0 (wire type 0)"},
      {"08", "proto: wrong wireType = 0 for field Root"},
  };
  for (auto [input, text] : predicateCases) {
    SCOPED_TRACE(input);
    Predicate predicate;
    EXPECT_EQ(predicate.Unmarshal(bytes(input)).text(), text);
  }
  Node node;
  // Ten bytes that all announce a further one run past the 64 bits a varint can hold.
  EXPECT_TRUE(node.Unmarshal(bytes("08 ff ff ff ff ff ff ff ff ff ff")).is(ErrIntOverflowPredicate));
  // This length is a complete varint with all 64 bits set, which is negative as a signed number,
  // so it is refused as a length instead of as an overflow.
  EXPECT_TRUE(node.Unmarshal(bytes("12 ff ff ff ff ff ff ff ff ff 01")).is(ErrInvalidLengthPredicate));
  // The string claims 5 bytes and none follow.
  EXPECT_TRUE(node.Unmarshal(bytes("1a 05")).is(ErrUnexpectedEOF));
  EXPECT_TRUE(skipPredicate(bytes("0c")).error().is(ErrUnexpectedEndOfGroupPredicate));
}

// ---- Depth ----

TEST(PredicateDepth, HundredLevelsPassAndOneMoreIsRefused) {
  Predicate deepest;
  // Exactly at the limit: the root is level 1 and the innermost node level 100, which is still
  // allowed.
  deepest.Root = chain(kMaxNodeDepth);
  auto encoded = deepest.Marshal();
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->size(), deepest.Size());
  Predicate back;
  ASSERT_FALSE(back.Unmarshal(*encoded));
  EXPECT_TRUE(back == deepest);

  Predicate tooDeep;
  // One more level sends sizing to its explicit stack, while writing stops with the error.
  tooDeep.Root = chain(kMaxNodeDepth + 1);
  EXPECT_TRUE(tooDeep.Marshal().error().is(protocodec::ErrMaxDepth));
  EXPECT_EQ(tooDeep.Marshal().error().text(), "proto: exceeded maximum recursion depth");

  // The same tree one level deeper, as bytes, is refused on reading.
  auto root = deepest.Root->Marshal();
  ASSERT_TRUE(root);
  // Wraps the encoded root in one more child field: key, length, content. The length is written by
  // hand, low seven bits first, with the high bit set while more follow: the root's 233 bytes give
  // e9 01.
  std::string deeper = "\x12";
  for (uint64_t n = root->size(); n > 0; n >>= 7) deeper += static_cast<char>(n >= 0x80 ? (n & 0x7f) | 0x80 : n);
  deeper += *root;
  Node node;
  EXPECT_TRUE(node.Unmarshal(deeper).is(protocodec::ErrMaxDepth));
}

TEST(PredicateDepth, HundredThousandLevelsFailWithoutExhaustingTheStack) {
  constexpr int kLevels = 100000;
  // From the innermost node outwards, each level's head is the child key
  // and the varint of the length of everything inside it.
  std::vector<std::string> heads;
  size_t inner = 0;
  // The first head is 12 00 with 2 bytes inside the next, which becomes 12 02, and so on. Knowing
  // the inner length beforehand lets each head be built once.
  for (int i = 0; i < kLevels; ++i) {
    std::string head = "\x12";
    binaryutil::appendUvarint(head, inner);
    inner += head.size();
    heads.push_back(std::move(head));
  }
  std::string encoded;
  // The head made last belongs to the outermost level, so the list is joined in reverse.
  for (size_t i = heads.size(); i-- > 0;) encoded += heads[i];
  Node node;
  // The reader gives up at level 101 and never descends into the remaining levels.
  Error err = node.Unmarshal(encoded);
  EXPECT_TRUE(err.is(protocodec::ErrMaxDepth)) << err.text();

  // A tree that deep built in code is sized and refused without recursion,
  // and taken apart without recursion when it goes out of scope.
  Node deep = chain(kLevels);
  // The chain's root has no head of its own, so 100,000 nodes give 99,999 child fields against
  // 100,000 heads.
  EXPECT_EQ(deep.Size(), inner - heads.back().size());  // its encoding lacks the outermost head
  EXPECT_TRUE(deep.Marshal().error().is(protocodec::ErrMaxDepth));
}

// ---- Record-side operations ----

TEST(PredicateRecords, GettersGiveZeroValuesForOtherMembers) {
  Node node = nodeWith(Node_FloatValue{2.5});
  EXPECT_EQ(node.GetFloatValue(), 2.5);
  EXPECT_EQ(node.GetStringValue(), "");
  EXPECT_FALSE(node.GetBooleanValue());
  EXPECT_EQ(node.GetUnsignedValue(), 0u);
  EXPECT_EQ(node.GetComparison(), ComparisonEqual);
  EXPECT_EQ(Predicate{}.GetRoot(), nullptr);

  node.Children.emplace_back();
  node.NodeType = NodeTypeLiteral;
  node.Reset();
  // Compares against a new node, so a child, type or value left over by Reset would show.
  EXPECT_TRUE(node == Node{});
  // The unset state is not among the wrappers, hence ten and not the variant's eleven
  // alternatives.
  EXPECT_EQ(Node::XXX_OneofWrappers().size(), 10u);
  EXPECT_TRUE(std::holds_alternative<Node_Comparison_>(Node::XXX_OneofWrappers().back()));
}

TEST(PredicateRecords, EnumAndHintTextForms) {
  // 9 has no name in the table, so its number is the text.
  EXPECT_EQ(String(static_cast<Node_Type>(9)), "9");
  EXPECT_EQ(String(ComparisonLessEqual), "LTE");
  EXPECT_EQ(String(LogicalOr), "OR");
  EXPECT_EQ(EnumDescriptor(NodeTypeLiteral).second, (std::vector<int>{0, 0}));
  EXPECT_EQ(EnumDescriptor(ComparisonEqual).second, (std::vector<int>{0, 1}));
  EXPECT_EQ(EnumDescriptor(LogicalAnd).second, (std::vector<int>{0, 2}));
  EXPECT_EQ(Node_Comparison_value.at("NOT_REGEX"), 4);

  // Bits without a name are passed over: 9 is 1 + 8 and gives the name for 1 alone, while 8 by
  // itself gives an empty text and not HINT_NONE, which stands for 0.
  const std::pair<uint32_t, const char*> hints[] = {
      {0, "HINT_NONE"},
      {1, "HINT_NO_POINTS"},
      {7, "HINT_NO_POINTS,HINT_NO_SERIES,HINT_SCHEMA_ALL_TIME"},
      {9, "HINT_NO_POINTS"},
      {8, ""},
      {0xfffffffe, "HINT_NO_SERIES,HINT_SCHEMA_ALL_TIME"},
  };
  for (auto [bits, text] : hints) EXPECT_EQ(HintFlags(bits).String(), text) << bits;
}

TEST(PredicateRecords, SettingHintsTouchesOnlyTheirBit) {
  // Starts from a bit without a name to show that the setters leave it alone: 8 with 2 set twice
  // is 10, and adding 1 and 4 makes 15.
  HintFlags flags(8);
  flags.SetNoSeries();
  flags.SetNoSeries();
  EXPECT_EQ(flags.bits(), 10u);
  EXPECT_TRUE(flags.NoSeries());
  EXPECT_FALSE(flags.NoPoints());
  flags.SetNoPoints();
  flags.SetHintSchemaAllTime();
  EXPECT_EQ(flags.bits(), 15u);
  EXPECT_TRUE(flags.HintSchemaAllTime());
}

TEST(PredicateRecords, TextFormAndDescriptor) {
  Predicate predicate;
  predicate.Root = nodeWith(Node_TagRefValue{"host"});
  predicate.Root->NodeType = NodeTypeTagRef;
  // The text form uses the schema's names for fields and enum values, not the C++ ones.
  EXPECT_EQ(predicate.String(), "root { node_type: TAG_REF tag_ref_value: \"host\" }");
  auto [compressed, path] = predicate.Descriptor();
  EXPECT_EQ(path, (std::vector<int>{1}));
  auto raw = protocodec::gunzip(compressed);
  ASSERT_TRUE(raw);
  // A file descriptor starts with its name: 0a is the key of field 1 and 0f the length 15 of
  // "predicate.proto", which makes 17 bytes.
  EXPECT_EQ(raw->substr(0, 17), "\x0a\x0fpredicate.proto");
}

}  // namespace
}  // namespace korvand::storage::reads::datatypes
