/*
 * Pins the numeric codes, names, precedence, type inspection and zero values of the value kinds.
 * Inspection has two entry points, the plain function for a Datum and the constexpr template for
 * host values, and overload resolution prefers the plain one when the argument is a Datum. The
 * zero values are then fed back into inspection, which ties the two halves together.
 */
#include "korvanql/data_type.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>

namespace korvand::korvanql {
namespace {

using D = DataType;

TEST(DataTypes, Text) {
  struct Case {
    int64_t value;
    const char* text;
  } cases[] = {{0, "unknown"},  {1, "float"}, {2, "integer"}, {3, "string"},   {4, "boolean"}, {5, "time"},
               {6, "duration"}, {7, "tag"},   {8, "field"},   {9, "unsigned"}, {10, "unknown"}, {-1, "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(toString(static_cast<D>(c.value)), c.text) << c.value;
}

TEST(DataTypes, LessThanFollowsThePrecedence) {
  // Highest first; unsigned ranks between integer and string.
  const D order[] = {D::Float, D::Integer,  D::Unsigned, D::String,   D::Boolean,
                     D::Time,  D::Duration, D::Tag,      D::AnyField, D::Unknown};
  // Walks the 100 ordered pairs. With i = 2 (unsigned) and j = 1 (integer) the result must be
  // true, and swapped it must be false; a type is not less than itself unless it is Unknown.
  for (std::size_t i = 0; i < std::size(order); ++i) {
    for (std::size_t j = 0; j < std::size(order); ++j) {
      // Unknown is less than everything, itself included.
      const bool want = order[i] == D::Unknown || j < i;
      EXPECT_EQ(LessThan(order[i], order[j]), want) << toString(order[i]) << " < " << toString(order[j]);
    }
  }
}

TEST(DataTypes, InspectDataType) {
  EXPECT_EQ(InspectDataType(Datum(1.5)), D::Float);
  EXPECT_EQ(InspectDataType(Datum(int64_t{1})), D::Integer);
  EXPECT_EQ(InspectDataType(Datum(uint64_t{1})), D::Unsigned);
  EXPECT_EQ(InspectDataType(textDatum("x")), D::String);
  EXPECT_EQ(InspectDataType(Datum(true)), D::Boolean);
  EXPECT_EQ(InspectDataType(Datum(timeutil::Time())), D::Time);
  EXPECT_EQ(InspectDataType(Datum(Duration{5})), D::Duration);
  // A regular expression has no DataType of its own, so it is reported like a missing value.
  EXPECT_EQ(InspectDataType(Datum(std::make_shared<const re2::RE2>("x"))), D::Unknown);
  EXPECT_EQ(InspectDataType(Datum()), D::Unknown);

  // Host values by their width and kind.
  static_assert(InspectDataType(1.5f) == D::Unknown);
  static_assert(InspectDataType(int32_t{1}) == D::Integer);
  static_assert(InspectDataType(int64_t{1}) == D::Integer);
  // Where int64_t is long, long long is a distinct type of the same width; the template tests
  // signedness and size, so both count.
  static_assert(InspectDataType(static_cast<long long>(1)) == D::Integer);
  static_assert(InspectDataType(int16_t{1}) == D::Unknown);
  static_assert(InspectDataType(int8_t{1}) == D::Unknown);
  static_assert(InspectDataType(uint32_t{1}) == D::Unknown);
  static_assert(InspectDataType(uint64_t{1}) == D::Unsigned);
  static_assert(InspectDataType(1.5) == D::Float);
  static_assert(InspectDataType(true) == D::Boolean);
  EXPECT_EQ(InspectDataType(std::string("x")), D::String);
  EXPECT_EQ(InspectDataType(Duration{1}), D::Duration);
  EXPECT_EQ(InspectDataType(timeutil::Time()), D::Time);
}

TEST(DataTypes, ZeroValues) {
  EXPECT_EQ(Zero(D::Float).asFloat(), 0.0);
  EXPECT_EQ(Zero(D::Integer).asInteger(), 0);
  EXPECT_EQ(Zero(D::Unsigned).asUnsigned(), 0u);
  EXPECT_EQ(Zero(D::String).asString(), "");
  // The zero of Tag is a string, so inspecting it would give String; that is why Tag is absent
  // from the round trip below.
  EXPECT_EQ(Zero(D::Tag).asString(), "");
  EXPECT_FALSE(Zero(D::Boolean).asBoolean());
  EXPECT_TRUE(Zero(D::Time).asTime().isZero());
  EXPECT_EQ(Zero(D::Duration).asDuration(), 0);
  EXPECT_TRUE(Zero(D::AnyField).isNone());
  EXPECT_TRUE(Zero(D::Unknown).isNone());
  EXPECT_TRUE(Zero(static_cast<D>(42)).isNone());
  // One shared value per type, and its type is the type asked for.
  EXPECT_EQ(&Zero(D::Float), &Zero(D::Float));
  for (const D t : {D::Float, D::Integer, D::Unsigned, D::String, D::Boolean, D::Time, D::Duration}) {
    EXPECT_EQ(InspectDataType(Zero(t)), t) << toString(t);
  }
}

}  // namespace
}  // namespace korvand::korvanql
