// Trace span records: a Trace lists Spans; a span carries its identity, its
// parent's span id, a name, a start time, labels and typed key/value
// Fields. Each record has its own unrolled wire codec, by the same rules as
// the storage read API records. Records are plain values with no lock;
// whoever shares one between threads guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/errors/errors.h"
#include "pkg/protocodec/codec.h"
#include "pkg/protocodec/message.h"
#include "pkg/timeutil/time.h"

namespace korvand::tracing::wire {

// The trace schema file's own fixed errors.
extern const ErrorDef ErrInvalidLengthBinary;
extern const ErrorDef ErrIntOverflowBinary;
extern const ErrorDef ErrUnexpectedEndOfGroupBinary;
extern const protocodec::FileErrors kBinaryErrors;
// Trace.Spans holds a null element, which cannot be written.
extern const ErrorDef ErrNullSpan;

size_t encodeVarintBinary(uint8_t* buffer, size_t offset, uint64_t value);
constexpr size_t sovBinary(uint64_t x) { return binaryutil::UvarintSize(x); }
Result<size_t> skipBinary(std::string_view bytes);

// A start time on the wire: seconds since the Unix epoch and the
// nanoseconds within that second.
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
};
// Both directions refuse what lies outside 0001-01-01T00:00:00Z to
// 9999-12-31T23:59:59.999999999Z, or nanos outside 0 to 999,999,999.
Result<Timestamp> timestampFromTime(timeutil::Time t);
Result<timeutil::Time> timeFromTimestamp(Timestamp ts);

enum Field_FieldType : int32_t {
  FieldTypeString = 0,
  FieldTypeBool = 1,
  FieldTypeInt64 = 2,
  FieldTypeUint64 = 3,
  FieldTypeDuration = 4,
  // There is no 5.
  FieldTypeFloat64 = 6,
};

extern const protocodec::EnumNames& Field_FieldType_name;
extern const protocodec::EnumValues& Field_FieldType_value;
// A value outside the table gives its number.
std::string String(Field_FieldType v);
std::pair<std::string_view, std::vector<int>> EnumDescriptor(Field_FieldType v);

// The identity and codec of a trace record.
#define KORVAND_TRACE_MESSAGE(Type, Name, Index) KORVAND_PROTO_RECORD(Type, "wire." Name, Index)

class SpanContext : public protocodec::MessageOps<SpanContext> {
  KORVAND_TRACE_MESSAGE(SpanContext, "SpanContext", 0)
  uint64_t TraceID = 0;
  uint64_t SpanID = 0;

  uint64_t GetTraceID() const { return TraceID; }
  uint64_t GetSpanID() const { return SpanID; }
  bool operator==(const SpanContext&) const = default;
};

// Members of a field's value oneof; each writes its one field.
#define KORVAND_FIELD_VALUE_MEMBER(Kind, Member, Type, Init) \
  KORVAND_PROTO_ONEOF_MEMBER(Kind, Member, Type, Init, isField_Value)
KORVAND_FIELD_VALUE_MEMBER(Field_NumericVal, NumericVal, int64_t, 0)
KORVAND_FIELD_VALUE_MEMBER(Field_StringVal, StringVal, std::string, {})
#undef KORVAND_FIELD_VALUE_MEMBER

using Field_Value = std::variant<std::monostate, Field_NumericVal, Field_StringVal>;

class Field : public protocodec::MessageOps<Field> {
  KORVAND_TRACE_MESSAGE(Field, "Field", 3)
  std::string Key;
  Field_FieldType FieldType = FieldTypeString;
  Field_Value Value;

  const std::string& GetKey() const { return Key; }
  Field_FieldType GetFieldType() const { return FieldType; }
  const Field_Value& GetValue() const { return Value; }
  int64_t GetNumericVal() const {
    const auto* m = std::get_if<Field_NumericVal>(&Value);
    return m ? m->NumericVal : 0;
  }
  std::string GetStringVal() const {
    const auto* m = std::get_if<Field_StringVal>(&Value);
    return m ? m->StringVal : std::string();
  }
  // One value of each member kind, numeric first.
  static std::vector<Field_Value> XXX_OneofWrappers() { return {Field_NumericVal{}, Field_StringVal{}}; }
  bool operator==(const Field&) const = default;
};

class Span : public protocodec::MessageOps<Span> {
  KORVAND_TRACE_MESSAGE(Span, "Span", 1)
  SpanContext Context;  // always present
  uint64_t ParentSpanID = 0;
  std::string Name;
  timeutil::Time Start;  // always present; the zero time is written too
  std::vector<std::string> Labels;
  std::vector<Field> Fields;

  SpanContext GetContext() const { return Context; }
  uint64_t GetParentSpanID() const { return ParentSpanID; }
  const std::string& GetName() const { return Name; }
  timeutil::Time GetStart() const { return Start; }
  const std::vector<std::string>& GetLabels() const { return Labels; }
  const std::vector<Field>& GetFields() const { return Fields; }
  bool operator==(const Span&) const = default;
};

class Trace : public protocodec::MessageOps<Trace> {
  KORVAND_TRACE_MESSAGE(Trace, "Trace", 2)
  // The trace refers to its spans; every element must refer to one.
  std::vector<std::shared_ptr<Span>> Spans;

  const std::vector<std::shared_ptr<Span>>& GetSpans() const { return Spans; }
  // Equal spans in the same order.
  bool operator==(const Trace& other) const;
};

#undef KORVAND_TRACE_MESSAGE

}  // namespace korvand::tracing::wire
