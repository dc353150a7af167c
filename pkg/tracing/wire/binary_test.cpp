/*
 * Checks the trace records' codecs against literal bytes, so any change of wire form shows as a
 * difference in hex. Encoding tests build a record and compare its output; decoding tests pass hex
 * through bytes() into Unmarshal and look at the record or the error text. Unmarshal adds to what
 * a record already holds, which several tests rely on by decoding twice into one object. The last
 * group covers reset, enum names, descriptors and the process-wide registry.
 */
#include "pkg/tracing/wire/binary.h"

#include <gtest/gtest.h>

#include "pkg/protocodec/registry.h"
#include "pkg/protocodec/testing/hex.h"

namespace korvand::tracing::wire {
namespace {

using protocodec::testing::bytes;
using protocodec::testing::expectEncoding;
using protocodec::testing::hex;
using timeutil::Time;

// A default Span takes 15 bytes: 0a 00 is the empty context, and 22 0b opens an 11-byte start time
// made of tag 08 and the ten-byte varint of -62135596800, the zero time's seconds. Its zero nanos
// are left out.
constexpr const char* kEmptySpan = "0a 00 22 0b 08 80 92 b8 c3 98 fe ff ff ff 01";

Field field(std::string key, Field_FieldType type, Field_Value value) {
  Field f;
  f.Key = std::move(key);
  f.FieldType = type;
  f.Value = std::move(value);
  return f;
}

// ---- Exact bytes ----

TEST(TraceEncoding, EmptyRecords) {
  expectEncoding(Span{}, kEmptySpan);
  expectEncoding(SpanContext{}, "");
  expectEncoding(Trace{}, "");
  expectEncoding(Field{}, "");
  Trace oneEmpty;
  oneEmpty.Spans.push_back(std::make_shared<Span>());
  expectEncoding(oneEmpty, std::string("0a 0f ") + kEmptySpan);
}

TEST(TraceEncoding, SpanWithEveryScalar) {
  Span span;
  span.Context.TraceID = 1;
  span.Context.SpanID = 2;
  span.ParentSpanID = 1;
  span.Name = "q";
  span.Start = Time::fromUnix(1, 500'000'000);
  expectEncoding(span, "0a 04 08 01 10 02 10 01 1a 01 71 22 08 08 01 10 80 ca b5 ee 01");

  Span lists;
  lists.Start = Time::fromUnix(0, 0);
  lists.Labels = {"", "a"};
  lists.Fields = {Field{}, field("k", FieldTypeBool, Field_NumericVal{1})};
  // The epoch has zero seconds and nanos, so its body is empty, but 22 00 is still written. Empty
  // list elements keep their tag and zero length too, or the lists would come back shorter. The
  // last field has 0e, 14 bytes: 3 for the key, 2 for the type, 9 for the value.
  expectEncoding(lists, "0a 00 22 00 2a 00 2a 01 61 32 00 32 0e 0a 01 6b 10 01 19 01 00 00 00 00 00 00 00");
}

TEST(TraceEncoding, FieldValueMembers) {
  expectEncoding(field("k", FieldTypeInt64, Field_NumericVal{5}), "0a 01 6b 10 02 19 05 00 00 00 00 00 00 00");
  // A chosen member is written even when empty or zero, which keeps it distinct from an unset
  // value; the next case holds no member and ends after the type.
  expectEncoding(field("k", FieldTypeInt64, Field_StringVal{""}), "0a 01 6b 10 02 22 00");
  expectEncoding(field("k", FieldTypeInt64, {}), "0a 01 6b 10 02");
  expectEncoding(field("", FieldTypeString, Field_NumericVal{0}), "19 00 00 00 00 00 00 00 00");
  // Numeric values are eight little-endian bytes in two's complement, so -2 becomes fe and seven
  // ff.
  expectEncoding(field("", FieldTypeString, Field_NumericVal{-2}), "19 fe ff ff ff ff ff ff ff");
  // An enum goes out as a sign-extended 64-bit varint, so -1 takes ten bytes, not five.
  expectEncoding(field("", static_cast<Field_FieldType>(-1), {}), "10 ff ff ff ff ff ff ff ff ff 01");
}

TEST(TraceEncoding, StartTimeLimits) {
  Span earliest;  // the zero time is the first instant of the range
  ASSERT_TRUE(earliest.Marshal());
  Span latest;
  latest.Start = Time::fromUnix(253402300799, 999'999'999);
  expectEncoding(latest, "0a 00 22 0d 08 ff 82 d1 ff af 07 10 ff 93 eb dc 03");

  Span tooLate;
  tooLate.Start = Time::fromUnix(253402300800, 0);  // 10000-01-01
  auto written = tooLate.Marshal();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "timestamp: seconds:253402300800 nanos:0 after 10000-01-01");
  // The four bytes are 0a 00 and 22 00. Size gives a number even for a span that Marshal refuses,
  // so it cannot tell whether a record is writable.
  EXPECT_EQ(tooLate.Size(), 4u);  // the start time counts as empty
  Trace trace;
  trace.Spans.push_back(std::make_shared<Span>(tooLate));
  EXPECT_FALSE(trace.Marshal());

  Span tooEarly;
  tooEarly.Start = Time::fromUnix(-62135596801, 0);
  EXPECT_EQ(tooEarly.Marshal().error().text(), "timestamp: seconds:-62135596801 nanos:0 before 0001-01-01");
}

TEST(TraceEncoding, NullSpanIsRefused) {
  Trace trace;
  trace.Spans = {std::make_shared<Span>(), nullptr};
  EXPECT_TRUE(trace.Marshal().error().is(ErrNullSpan));
}

// ---- Decoding ----

TEST(TraceDecoding, StartTimes) {
  Span span;
  span.Start = Time::fromUnix(5, 0);
  // The returned Error is true on failure, so ASSERT_FALSE means the bytes were accepted. An empty
  // timestamp body means 0 seconds and 0 nanos, which replaces the earlier 5 seconds.
  ASSERT_FALSE(span.Unmarshal(bytes("22 00")));
  EXPECT_EQ(span.Start, Time::fromUnix(0, 0));  // 1970, not the zero time

  // A later start time replaces the earlier one whole.
  ASSERT_FALSE(span.Unmarshal(bytes("22 04 08 07 10 09 22 02 10 03")));
  // The first body holds 7 seconds and 9 nanos, the second only 3 nanos; the 7 is not carried
  // over, whereas context fields merge.
  EXPECT_EQ(span.Start, Time::fromUnix(0, 3));

  // Without field 4 the start time stays as it was.
  span.Start = Time::fromUnix(11, 0);
  ASSERT_FALSE(span.Unmarshal(bytes("1a 01 71")));
  EXPECT_EQ(span.Start, Time::fromUnix(11, 0));

  const std::pair<const char*, const char*> refused[] = {
      {"22 06 10 80 94 eb dc 03", "timestamp: seconds:0 nanos:1000000000: nanos not in range [0, 1e9)"},
      {"22 0b 10 ff ff ff ff ff ff ff ff ff 01", "timestamp: seconds:0 nanos:-1: nanos not in range [0, 1e9)"},
      {"22 07 08 80 83 d1 ff af 07", "timestamp: seconds:253402300800 nanos:0 after 10000-01-01"},
      {"22 0b 08 ff 91 b8 c3 98 fe ff ff ff 01", "timestamp: seconds:-62135596801 nanos:0 before 0001-01-01"},
  };
  for (auto [input, text] : refused) {
    Span s;
    s.Start = Time::fromUnix(42, 0);
    EXPECT_EQ(s.Unmarshal(bytes(input)).text(), text) << input;
    // A refused timestamp must leave the start time already held untouched.
    EXPECT_EQ(s.Start, Time::fromUnix(42, 0)) << input;
  }
}

TEST(TraceDecoding, MergesAndReplaces) {
  // Two context fields merge.
  Span span;
  ASSERT_FALSE(span.Unmarshal(bytes("0a 02 08 07 0a 02 10 09")));
  EXPECT_EQ(span.GetContext().GetTraceID(), 7u);
  EXPECT_EQ(span.GetContext().GetSpanID(), 9u);

  // The last oneof member wins.
  Field f;
  ASSERT_FALSE(f.Unmarshal(bytes("22 01 78 19 03 00 00 00 00 00 00 00")));
  EXPECT_TRUE(std::holds_alternative<Field_NumericVal>(f.GetValue()));
  // The number 3 came after the string x and replaced it; the getter of a member that is not held
  // gives an empty string or 0.
  EXPECT_EQ(f.GetNumericVal(), 3);
  EXPECT_EQ(f.GetStringVal(), "");
  ASSERT_FALSE(f.Unmarshal(bytes("22 01 79")));
  EXPECT_EQ(f.GetStringVal(), "y");
  EXPECT_EQ(f.GetNumericVal(), 0);

  // A negative field type reads back from its ten bytes.
  Field negative;
  ASSERT_FALSE(negative.Unmarshal(bytes("10 ff ff ff ff ff ff ff ff ff 01")));
  EXPECT_EQ(negative.GetFieldType(), -1);

  // Lists append; traces get a new span per element.
  Trace trace;
  trace.Spans.push_back(std::make_shared<Span>());
  ASSERT_FALSE(trace.Unmarshal(bytes("0a 02 1a 00 0a 03 2a 01 6c")));
  // One span was there before, and the input adds two: one with an empty name, then one with label
  // l at index 2.
  ASSERT_EQ(trace.GetSpans().size(), 3u);
  EXPECT_EQ(trace.GetSpans()[2]->GetLabels(), (std::vector<std::string>{"l"}));
}

TEST(TraceDecoding, Failures) {
  struct Case {
    const char* input;
    std::function<Error(std::string_view)> decode;
    const char* text;
  };
  auto span = [](std::string_view in) { return Span().Unmarshal(in); };
  auto context = [](std::string_view in) { return SpanContext().Unmarshal(in); };
  auto trace = [](std::string_view in) { return Trace().Unmarshal(in); };
  auto fieldOf = [](std::string_view in) { return Field().Unmarshal(in); };
  // Inputs that are a lone tag show the order of checks. 0a is field 1 with wire type 2, refused
  // for TraceID before any length is looked for. 04 has field number 0 but wire type 4, and the
  // end group is reported ahead of the illegal number. Errors from nested records keep the inner
  // name: in the trace input, 14 lies in a field inside a span, and the text names Field.
  const Case cases[] = {
      {"0c", context, "proto: SpanContext: wiretype end group for non-group"},
      {"04", span, "proto: Span: wiretype end group for non-group"},
      {"0c", trace, "proto: Trace: wiretype end group for non-group"},
      {"14", fieldOf, "proto: Field: wiretype end group for non-group"},
      {"00", context, "proto: SpanContext: illegal tag 0 (wire type 0)"},
      {"02", span, "proto: Span: illegal tag 0 (wire type 2)"},
      {"05", trace, "proto: Trace: illegal tag 0 (wire type 5)"},
      {"01", fieldOf, "proto: Field: illegal tag 0 (wire type 1)"},
      {"0a", context, "proto: wrong wireType = 2 for field TraceID"},
      {"11", context, "proto: wrong wireType = 1 for field SpanID"},
      {"08", span, "proto: wrong wireType = 0 for field Context"},
      {"12", span, "proto: wrong wireType = 2 for field ParentSpanID"},
      {"18", span, "proto: wrong wireType = 0 for field Name"},
      {"25", span, "proto: wrong wireType = 5 for field Start"},
      {"28", span, "proto: wrong wireType = 0 for field Labels"},
      {"31", span, "proto: wrong wireType = 1 for field Fields"},
      {"08", trace, "proto: wrong wireType = 0 for field Spans"},
      {"08", fieldOf, "proto: wrong wireType = 0 for field Key"},
      {"12", fieldOf, "proto: wrong wireType = 2 for field FieldType"},
      {"18 05", fieldOf, "proto: wrong wireType = 0 for field NumericVal"},
      {"20", fieldOf, "proto: wrong wireType = 0 for field StringVal"},
      {"19 01 02 03", fieldOf, "unexpected EOF"},
      {"2e", fieldOf, "proto: illegal wireType 6"},
      {"0a 03 32 01 14", trace, "proto: Field: wiretype end group for non-group"},
      {"08 ff ff ff ff ff ff ff ff ff ff", context, "proto: integer overflow"},
      {"1a ff ff ff ff ff ff ff ff ff 01", span, "proto: negative length found during unmarshaling"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.decode(bytes(c.input)).text(), c.text) << c.input;

  // Equal text does not prove equal identity, so these check for this schema's own error values.
  // The length here is 2^64 - 1, which is -1 when read as signed; the integer below has ten bytes
  // that all announce another.
  EXPECT_TRUE(Span().Unmarshal(bytes("1a ff ff ff ff ff ff ff ff ff 01")).is(ErrInvalidLengthBinary));
  EXPECT_TRUE(SpanContext().Unmarshal(bytes("08 ff ff ff ff ff ff ff ff ff ff")).is(ErrIntOverflowBinary));
  EXPECT_TRUE(skipBinary(bytes("0c")).error().is(ErrUnexpectedEndOfGroupBinary));
  // 7b opens group 15 and 7c closes it; the skipped length counts both tags and the two bytes
  // between.
  EXPECT_EQ(skipBinary(bytes("7b 08 01 7c")).value(), 4u);
}

// ---- Record-side operations ----

TEST(TraceRecords, ResetGettersAndEnum) {
  Span span;
  span.Context.SpanID = 3;
  span.Start = Time::fromUnix(9, 0);
  span.Fields.emplace_back();
  span.Reset();
  EXPECT_TRUE(span == Span{});
  EXPECT_TRUE(span.GetStart().isZero());

  // 5 is the gap in the enum, so it prints as its number.
  EXPECT_EQ(String(static_cast<Field_FieldType>(5)), "5");
  EXPECT_EQ(String(FieldTypeFloat64), "FLOAT_64");
  EXPECT_EQ(Field_FieldType_value.at("DURATION"), 4);
  EXPECT_EQ(Field_FieldType_name.size(), 6u);
  EXPECT_EQ(EnumDescriptor(FieldTypeBool).second, (std::vector<int>{3, 0}));
  EXPECT_EQ(Field::XXX_OneofWrappers().size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Field_NumericVal>(Field::XXX_OneofWrappers()[0]));
}

TEST(TraceRecords, RegistrationTextAndDescriptor) {
  // The lists are compared whole, so another schema in the same registry would fail this test. The
  // types stand in the order of their record indexes, 0 to 3.
  EXPECT_EQ(protocodec::registeredEnums(), (std::vector<std::string>{"wire.Field_FieldType"}));
  EXPECT_EQ(protocodec::registeredTypes(),
            (std::vector<std::string>{"wire.SpanContext", "wire.Span", "wire.Trace", "wire.Field"}));
  EXPECT_EQ(protocodec::registeredFiles(), (std::vector<std::string>{"binary.proto"}));

  Span span;
  span.Name = "q";
  span.Start = Time::fromUnix(1, 0);
  span.Fields = {field("k", FieldTypeInt64, Field_NumericVal{5})};
  EXPECT_EQ(span.String(),
            "context { } name: \"q\" start_time { seconds: 1 } fields { key: \"k\" field_type: INT_64 numeric_val: 5 }");
  auto [compressed, path] = Trace{}.Descriptor();
  EXPECT_EQ(path, (std::vector<int>{2}));
  // The schema begins with tag 0a and length 0c for the 12-character file name, 14 bytes in all.
  // The literal is split because b is a hex digit and would otherwise join the escape before it.
  EXPECT_EQ(protocodec::gunzip(compressed).value().substr(0, 14), "\x0a\x0c" "binary.proto");
}

TEST(TraceRecordsDeathTest, DuplicateEnumRegistrationIsFatal) {
  // The schema's own registration has already taken this name. EXPECT_DEATH runs the second one in
  // a child process, so the test program itself goes on.
  EXPECT_DEATH(protocodec::registerEnum("wire.Field_FieldType", Field_FieldType_name, Field_FieldType_value),
               "proto: duplicate enum registered: wire.Field_FieldType");
}

}  // namespace
}  // namespace korvand::tracing::wire
