/*
 * Pins the exact text of field maps, field type names and point errors. Single values are tested
 * through Fields::marshalBinary, because the functions that write them are local to their source
 * file.
 */
#include "models/points.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace korvand::models {
namespace {

TEST(FieldsMarshal, OrderAndForms) {
  // Built with b before a; the map puts a first.
  Fields fields{{"b", int64_t{2}}, {"a", 1.5}};
  EXPECT_EQ(fields.marshalBinary(), "a=1.5,b=2i");
  EXPECT_EQ(Fields{}.marshalBinary(), "");
}

// Only uint64_t takes the "u" suffix, so even uint8_t 255 ends in "i". The extreme doubles check
// plain notation: 5e-324 has 323 zeros after the point before its 5, and the largest double is 17
// digits followed by 292 zeros.
TEST(FieldsMarshal, ValueForms) {
  struct Case {
    FieldValue value;
    std::string written;
  } cases[] = {
      {uint64_t{7}, "7u"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615u"},
      {int32_t{7}, "7i"},
      {int8_t{-8}, "-8i"},
      {uint32_t{4000000000}, "4000000000i"},
      {uint8_t{255}, "255i"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808i"},
      {false, "false"},
      {true, "true"},
      {std::monostate{}, ""},
      {std::string("\""), "\"\\\"\""},
      {std::string("a\\b"), "\"a\\\\b\""},
      {Bytes{"raw \"bytes\""}, "raw \"bytes\""},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {100.0, "100"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {0.1f, "0.1"},
      {1.5f, "1.5"},
      {-0.0f, "-0"},
      {1e-10f, "0.0000000001"},
      {16777216.0f, "16777216"},
      {-3.4028235e38f, "-340282350000000000000000000000000000000"},  // shortest for the 32-bit value, not 0.10000000149011612
  };
  for (const auto& c : cases) {
    // The one field is named c, hence the fixed prefix. The expected text is streamed so that a
    // failure tells which case broke.
    EXPECT_EQ((Fields{{"c", c.value}}).marshalBinary(), "c=" + c.written) << c.written;
  }
}

TEST(FieldsMarshal, NamesAreEscaped) {
  EXPECT_EQ((Fields{{"a b,c=\"", true}}).marshalBinary(), "a\\ b\\,c\\=\\\"=true");
}

TEST(FieldTypeText, Names) {
  struct Case {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "Integer"}, {1, "Float"},         {2, "Boolean"},        {3, "String"},
      {4, "Empty"},   {5, "Unsigned"},      {6, "FieldType(6)"},   {-1, "FieldType(-1)"},
  };
  // Casting 6 or -1 is well defined because the enum has a fixed underlying type, int64_t.
  for (const auto& c : cases) EXPECT_EQ(toString(static_cast<FieldType>(c.value)), c.text);
}

TEST(PointErrors, Texts) {
  // The error spells out its limits as plain text, so this comparison ties it to the constants:
  // changing just one side fails here.
  EXPECT_EQ(Error(ErrTimeOutOfRange).text(), fmt::format("time outside range {} - {}", MinNanoTime, MaxNanoTime));
  EXPECT_EQ(MinNanoTime, -9223372036854775806);
  EXPECT_EQ(MaxNanoTime, 9223372036854775806);
  EXPECT_EQ(Error(ErrPointMustHaveAField).text(), "point without fields is unsupported");
  EXPECT_EQ(EscapeStringField("say \"hi\" \\"), "say \\\"hi\\\" \\\\");
}

}  // namespace
}  // namespace korvand::models
