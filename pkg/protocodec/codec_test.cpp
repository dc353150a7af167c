/*
 * Exercises the registry's tables, the gzip helpers and AnyMessage's codec, the last against
 * hand-written wire bytes. The registry is shared by the whole process and keeps what a test adds,
 * so names registered here must not clash with those of other tests.
 */
#include <gtest/gtest.h>

#include "pkg/protocodec/any.h"
#include "pkg/protocodec/codec.h"
#include "pkg/protocodec/registry.h"
#include "pkg/protocodec/testing/hex.h"

namespace korvand::protocodec {
namespace {

using testing::bytes;
using testing::hex;

TEST(Registry, DuplicateTypeKeepsTheFirstAndGoesOn) {
  registerType("test.First");
  registerType("test.Second");
  registerType("test.First");
  std::vector<std::string> types = registeredTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), "test.First"), 1);
  // The repeated name was not appended, so the second one is still last.
  EXPECT_EQ(types.back(), "test.Second");
}

TEST(Registry, EnumTablesAreFoundByName) {
  // Static because the registry keeps the addresses of both tables, not copies.
  static const EnumNames names{{0, "ZERO"}, {3, "THREE"}};
  static const EnumValues values{{"ZERO", 0}, {"THREE", 3}};
  registerEnum("test.Enum", names, values);
  ASSERT_EQ(registeredEnumNames("test.Enum"), &names);
  EXPECT_EQ(registeredEnumValues("test.Enum")->at("THREE"), 3);
  EXPECT_EQ(registeredEnumValues("test.Missing"), nullptr);
  EXPECT_EQ(enumText(names, 3), "THREE");
  EXPECT_EQ(enumText(names, -7), "-7");
}

TEST(Gzip, RoundTripsAndRefusesGarbage) {
  // At 5004 bytes the data exceeds gunzip's 4096-byte chunk, so inflating takes more than one
  // pass.
  std::string data(5000, 'x');
  data += "tail";
  std::string compressed = gzip(data);
  EXPECT_EQ(compressed.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(compressed.size(), data.size());
  EXPECT_EQ(gunzip(compressed).value(), data);
  EXPECT_FALSE(gunzip("not gzip").has_value());
  EXPECT_FALSE(gunzip(compressed.substr(0, compressed.size() / 2)).has_value());
}

TEST(AnyMessage, KeepsUnknownFieldsAndMergesOnReading) {
  AnyMessage any;
  // An Error converts to true on failure, so ASSERT_FALSE demands success. The bytes 18 05 are
  // field 3, which is kept as unknown.
  ASSERT_FALSE(any.Unmarshal(bytes("0a 01 74 18 05")));
  ASSERT_FALSE(any.Unmarshal(bytes("12 01 76")));
  EXPECT_EQ(any.typeUrl(), "t");
  EXPECT_EQ(any.value(), "v");
  std::string out(any.Size(), '\0');
  EXPECT_EQ(any.MarshalToSizedBuffer({reinterpret_cast<uint8_t*>(out.data()), out.size()}), out.size());
  // Field 3 was read before field 2 but is written after the known fields.
  EXPECT_EQ(hex(out), "0a 01 74 12 01 76 18 05");
  EXPECT_TRUE(any.Unmarshal(bytes("0a 05")).is(ErrAnyInvalid));
  AnyMessage copy = any;
  EXPECT_TRUE(copy == any);
  EXPECT_FALSE(copy == AnyMessage("t", "v"));
}

}  // namespace
}  // namespace korvand::protocodec
