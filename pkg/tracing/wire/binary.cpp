/*
 * Encodes and decodes traces, spans, span contexts and fields in the protobuf wire format. Size
 * computes the exact length, and MarshalToSizedBuffer then fills a buffer from its end towards its
 * start, so a nested message's length is known by the time its prefix is written. Unmarshal hands
 * a per-field callback to the shared decoder, which reports through this file's own error set.
 * Size and marshalling must change together, because buffers are cut to the computed size. At
 * start-up the enum tables, message types and file descriptor are registered.
 */
#include "pkg/tracing/wire/binary.h"

#include <array>

#include "pkg/protocodec/registry.h"
#include "pkg/tracing/wire/binary.pb.h"

namespace korvand::tracing::wire {

namespace pc = protocodec;
using pc::BackWriter;
using pc::delimitedSize;
using pc::Reader;

// Variables in one source file are initialised from top to bottom, so these definitions have to
// stand above kBinaryErrors, which is built from them.
const ErrorDef ErrInvalidLengthBinary{pc::kInvalidLengthText};
const ErrorDef ErrIntOverflowBinary{pc::kIntOverflowText};
const ErrorDef ErrUnexpectedEndOfGroupBinary{pc::kUnexpectedEndOfGroupText};
const pc::FileErrors kBinaryErrors{ErrInvalidLengthBinary, ErrIntOverflowBinary, ErrUnexpectedEndOfGroupBinary};
const ErrorDef ErrNullSpan{"proto: Trace: null element in Spans"};

size_t encodeVarintBinary(uint8_t* buffer, size_t offset, uint64_t value) {
  return pc::encodeVarint(buffer, offset, value);
}

Result<size_t> skipBinary(std::string_view bytes) { return pc::skipField(bytes, kBinaryErrors); }

// ---- Start times ----

namespace {

// Unix seconds of 0001-01-01T00:00:00Z and of 10000-01-01T00:00:00Z.
constexpr int64_t kMinSeconds = -62135596800;
// Exclusive bound: the last accepted second is 253402300799.
constexpr int64_t kEndSeconds = 253402300800;

// Nanos count forwards even before 1970: half a second before the epoch is seconds -1 with nanos
// 500000000, never a negative nanos. Both directions of conversion pass through this check.
Error checkTimestamp(Timestamp ts) {
  if (ts.seconds < kMinSeconds) {
    return errorf("timestamp: seconds:{} nanos:{} before 0001-01-01", ts.seconds, ts.nanos);
  }
  if (ts.seconds >= kEndSeconds) {
    return errorf("timestamp: seconds:{} nanos:{} after 10000-01-01", ts.seconds, ts.nanos);
  }
  if (ts.nanos < 0 || ts.nanos >= 1'000'000'000) {
    return errorf("timestamp: seconds:{} nanos:{}: nanos not in range [0, 1e9)", ts.seconds, ts.nanos);
  }
  return {};
}

}  // namespace

Result<Timestamp> timestampFromTime(timeutil::Time t) {
  Timestamp ts{t.unixSeconds(), t.nanos()};
  if (Error e = checkTimestamp(ts)) return fail(e);
  return ts;
}

Result<timeutil::Time> timeFromTimestamp(Timestamp ts) {
  if (Error e = checkTimestamp(ts)) return fail(e);
  return timeutil::Time::fromUnix(ts.seconds, ts.nanos);
}

namespace {

// Zero fields are left out. The 1 is the tag byte, enough for field numbers below 16. Negative
// seconds become a large unsigned value: -1 takes ten varint bytes plus the tag, 11 in total.
size_t timestampSize(Timestamp ts) {
  return (ts.seconds != 0 ? 1 + binaryutil::UvarintSize(static_cast<uint64_t>(ts.seconds)) : 0) +
         (ts.nanos != 0 ? 1 + binaryutil::UvarintSize(pc::widenEnum(ts.nanos)) : 0);
}

// The start time's payload: an out-of-range time counts as empty, since
// writing it fails anyway.
size_t startSize(timeutil::Time t) {
  auto ts = timestampFromTime(t);
  return ts ? timestampSize(*ts) : 0;
}

Error writeStart(BackWriter& w, timeutil::Time t) {
  auto ts = timestampFromTime(t);
  if (!ts) return ts.error();
  // The length of the payload is the difference in written bytes, so it must be noted before the
  // two fields go in.
  size_t before = w.written();
  if (ts->nanos != 0) w.varintField(0x10, pc::widenEnum(ts->nanos));
  if (ts->seconds != 0) w.varintField(0x08, static_cast<uint64_t>(ts->seconds));
  // Written even when the payload is empty, as for the epoch itself. The tag 0x22 is field 4 with
  // wire type 2: (4 << 3) | 2.
  w.prefix(0x22, w.written() - before);
  return {};
}

// Reads the raw numbers without a range check; timeFromTimestamp does that afterwards.
Result<Timestamp> decodeTimestamp(std::string_view bytes) {
  Timestamp ts;
  Error err = pc::decodeFields(bytes, kBinaryErrors, "Timestamp", [&](Reader& r, int32_t field, uint32_t wire) {
    switch (field) {
      case 1:
        return pc::readVarintScalar(r, wire, "Seconds", ts.seconds);
      case 2:
        return pc::readEnum(r, wire, "Nanos", ts.nanos);
      default:
        return r.skip();
    }
  });
  if (err) return fail(err);
  return ts;
}

template <typename OnField>
Error decode(std::string_view bytes, const char* name, OnField onField) {
  return pc::decodeFields(bytes, kBinaryErrors, name, onField);
}

size_t uint64Size(uint64_t v) { return v != 0 ? 1 + binaryutil::UvarintSize(v) : 0; }
size_t bytesSize(const std::string& s) { return s.empty() ? 0 : delimitedSize(s.size()); }

template <typename Member>
Result<size_t> memberMarshalTo(const Member& member, std::span<uint8_t> buffer) {
  // The sized variant writes against the end of its span, so the span is cut to the member's size
  // to make the result begin at the start of buffer. The buffer must hold at least Size() bytes.
  return member.MarshalToSizedBuffer(buffer.first(member.Size()));
}

}  // namespace

// ---- SpanContext ----

size_t SpanContext::Size() const { return uint64Size(TraceID) + uint64Size(SpanID); }

Result<size_t> SpanContext::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  BackWriter w(buffer);
  // Field 2 goes in before field 1, so the finished bytes read in ascending order. TraceID 1 and
  // SpanID 2 give 08 01 10 02, which matches a Size of 4.
  if (SpanID != 0) w.varintField(0x10, SpanID);
  if (TraceID != 0) w.varintField(0x08, TraceID);
  return w.written();
}

// Nothing is reset first: fields absent from the input keep the value that the object already had.
Error SpanContext::Unmarshal(std::string_view bytes) {
  return decode(bytes, "SpanContext", [&](Reader& r, int32_t field, uint32_t wire) {
    switch (field) {
      case 1:
        return pc::readVarintScalar(r, wire, "TraceID", TraceID);
      case 2:
        return pc::readVarintScalar(r, wire, "SpanID", SpanID);
      default:
        return r.skip();
    }
  });
}

// ---- Field ----

size_t Field_NumericVal::Size() const { return 9; }
Result<size_t> Field_NumericVal::MarshalTo(std::span<uint8_t> b) const { return memberMarshalTo(*this, b); }
Result<size_t> Field_NumericVal::MarshalToSizedBuffer(std::span<uint8_t> b) const {
  BackWriter w(b);
  // Eight value bytes, then the tag in front of them, make the fixed size of 9. A zero is written
  // as well, because being set is itself information for this member.
  w.fixed64(static_cast<uint64_t>(NumericVal));
  w.byte(0x19);
  return w.written();
}

size_t Field_StringVal::Size() const { return delimitedSize(StringVal.size()); }
Result<size_t> Field_StringVal::MarshalTo(std::span<uint8_t> b) const { return memberMarshalTo(*this, b); }
Result<size_t> Field_StringVal::MarshalToSizedBuffer(std::span<uint8_t> b) const {
  BackWriter w(b);
  w.delimited(0x22, StringVal);
  return w.written();
}

size_t Field::Size() const {
  size_t n = bytesSize(Key) + (FieldType != 0 ? 1 + binaryutil::UvarintSize(pc::widenEnum(FieldType)) : 0);
  // Value holds one alternative at a time, so at most one of these two lines adds to the size.
  if (const auto* m = std::get_if<Field_NumericVal>(&Value)) n += m->Size();
  if (const auto* m = std::get_if<Field_StringVal>(&Value)) n += m->Size();
  return n;
}

Result<size_t> Field::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  BackWriter w(buffer);
  // The set member sizes itself and writes forwards from the new position.
  auto writeMember = [&](const auto& member) {
    size_t size = member.Size();
    // Space is reserved before writing. With 32 bytes free, a NumericVal moves the position from
    // 32 to 23 and fills bytes 23 to 31.
    w.advance(size);
    return member.MarshalTo(buffer.subspan(w.pos(), size));
  };
  if (const auto* m = std::get_if<Field_NumericVal>(&Value)) {
    if (auto n = writeMember(*m); !n) return n;
  }
  if (const auto* m = std::get_if<Field_StringVal>(&Value)) {
    if (auto n = writeMember(*m); !n) return n;
  }
  if (FieldType != 0) w.varintField(0x10, pc::widenEnum(FieldType));
  if (!Key.empty()) w.delimited(0x0a, Key);
  return w.written();
}

Error Field::Unmarshal(std::string_view bytes) {
  return decode(bytes, "Field", [&](Reader& r, int32_t field, uint32_t wire) {
    switch (field) {
      case 1:
        return pc::readString(r, wire, "Key", Key);
      case 2:
        return pc::readEnum(r, wire, "FieldType", FieldType);
      case 3: {
        // Wire type 1 is the fixed 64-bit form, so a varint sent for this field is rejected.
        if (wire != 1) return r.wrongWireType(wire, "NumericVal");
        uint64_t v;
        if (!r.fixed64(v)) return false;
        Value = Field_NumericVal{static_cast<int64_t>(v)};
        return true;
      }
      case 4: {
        // Read into a local first, so a failed read leaves Value as it was. When both members
        // occur in the input, the later one replaces the earlier.
        Field_StringVal member;
        if (!pc::readString(r, wire, "StringVal", member.StringVal)) return false;
        Value = std::move(member);
        return true;
      }
      default:
        return r.skip();
    }
  });
}

// ---- Span ----

size_t Span::Size() const {
  // Context and the start time count even when empty, because marshalling writes them
  // unconditionally; the other fields vanish when zero or empty.
  size_t n = delimitedSize(Context.Size()) + uint64Size(ParentSpanID) + bytesSize(Name) +
             delimitedSize(startSize(Start)) + pc::stringListSize(Labels);
  for (const Field& f : Fields) n += delimitedSize(f.Size());
  return n;
}

Result<size_t> Span::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  BackWriter w(buffer);
  // The loop runs from the last element to the first, to suit writing from the end. Testing before
  // the decrement keeps the unsigned index in range: size 3 visits 2, 1, 0, and an empty list
  // visits none.
  for (size_t i = Fields.size(); i-- > 0;) {
    if (Error e = pc::writeMessage(w, 0x32, Fields[i])) return fail(e);
  }
  pc::writeStringList(w, 0x2a, Labels);
  // An out-of-range start time stops the whole span here, after the fields and labels have been
  // written to the buffer.
  if (Error e = writeStart(w, Start)) return fail(e);
  if (!Name.empty()) w.delimited(0x1a, Name);
  if (ParentSpanID != 0) w.varintField(0x10, ParentSpanID);
  if (Error e = pc::writeMessage(w, 0x0a, Context)) return fail(e);
  return w.written();
}

Error Span::Unmarshal(std::string_view bytes) {
  return decode(bytes, "Span", [&](Reader& r, int32_t field, uint32_t wire) {
    switch (field) {
      case 1:
        return pc::readMessage(r, wire, "Context", Context);
      case 2:
        return pc::readVarintScalar(r, wire, "ParentSpanID", ParentSpanID);
      case 3:
        return pc::readString(r, wire, "Name", Name);
      case 4: {
        // A new timestamp replaces the start time: start times never merge.
        if (wire != 2) return r.wrongWireType(wire, "Start");
        std::string_view payload;
        if (!r.payload(payload)) return false;
        auto ts = decodeTimestamp(payload);
        if (!ts) return r.failWith(ts.error());
        // Well-formed bytes can still hold an impossible time; the range error then fails the
        // decoding, and Start keeps its old value.
        auto t = timeFromTimestamp(*ts);
        if (!t) return r.failWith(t.error());
        Start = *t;
        return true;
      }
      case 5:
        return pc::readStringElement(r, wire, "Labels", Labels);
      case 6:
        // The wire type is checked before the list grows, so a mismatch adds no blank element.
        if (wire != 2) return r.wrongWireType(wire, "Fields");
        Fields.emplace_back();
        return pc::readMessage(r, wire, "Fields", Fields.back());
      default:
        return r.skip();
    }
  });
}

// ---- Trace ----

size_t Trace::Size() const {
  size_t n = 0;
  for (const auto& span : Spans) {
    // A null span counts as nothing, so Size can be called on a trace that marshalling will
    // reject.
    if (span) n += delimitedSize(span->Size());
  }
  return n;
}

Result<size_t> Trace::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  // Checked ahead of the writing loop, so a null element is reported before the buffer is touched.
  for (const auto& span : Spans) {
    if (!span) return fail(ErrNullSpan);
  }
  BackWriter w(buffer);
  for (size_t i = Spans.size(); i-- > 0;) {
    if (Error e = pc::writeMessage(w, 0x0a, *Spans[i])) return fail(e);
  }
  return w.written();
}

Error Trace::Unmarshal(std::string_view bytes) {
  return decode(bytes, "Trace", [&](Reader& r, int32_t field, uint32_t wire) {
    if (field != 1) return r.skip();
    if (wire != 2) return r.wrongWireType(wire, "Spans");
    // Spans are appended, so decoding into a trace that already has some adds to them.
    Spans.push_back(std::make_shared<Span>());
    return pc::readMessage(r, wire, "Spans", *Spans.back());
  });
}

bool Trace::operator==(const Trace& other) const {
  if (Spans.size() != other.Spans.size()) return false;
  for (size_t i = 0; i < Spans.size(); ++i) {
    const Span* a = Spans[i].get();
    const Span* b = other.Spans[i].get();
    // Spans compare by content, not by address. If either pointer is null, they match when both
    // are null; the dereference is reached with two real spans.
    if (a == nullptr || b == nullptr ? a != b : !(*a == *b)) return false;
  }
  return true;
}

// ---- Start-up: tables and errors first, then the registrations ----

namespace {

// Builds both directions of the enum mapping from one list, so they cannot disagree. The numbers
// go from 4 to 6 and are kept as they are, since encoded fields carry them.
struct FieldTypeTables {
  pc::EnumNames names;
  pc::EnumValues values;
  FieldTypeTables() {
    for (auto [value, name] : {std::pair{0, "STRING"}, std::pair{1, "BOOL"}, std::pair{2, "INT_64"},
                               std::pair{3, "UINT_64"}, std::pair{4, "DURATION"}, std::pair{6, "FLOAT_64"}}) {
      names.emplace(value, name);
      values.emplace(name, value);
    }
  }
};
const FieldTypeTables fieldType;

constexpr std::string_view kBinaryFile = "binary.proto";
const std::string binaryDescriptor =
    pc::compressedFileDescriptor(::wire::Span::descriptor()->file(), kBinaryFile, {});

// The registrations run as the initialiser of this constant. It must stay below fieldType and
// binaryDescriptor, which have to be built before they are passed on.
const bool registered = [] {
  pc::registerEnum("wire.Field_FieldType", fieldType.names, fieldType.values);
  pc::registerType(SpanContext::kTypeName);
  pc::registerType(Span::kTypeName);
  pc::registerType(Trace::kTypeName);
  pc::registerType(Field::kTypeName);
  pc::registerFile(kBinaryFile, binaryDescriptor);
  return true;
}();

}  // namespace

const pc::EnumNames& Field_FieldType_name = fieldType.names;
const pc::EnumValues& Field_FieldType_value = fieldType.values;

std::string String(Field_FieldType v) { return pc::enumText(Field_FieldType_name, v); }
// The pair {3, 0} is an index path into the descriptor: the fourth message, then the first enum
// inside it. Reordering the schema would make it point elsewhere.
std::pair<std::string_view, std::vector<int>> EnumDescriptor(Field_FieldType) { return {binaryDescriptor, {3, 0}}; }

std::string_view SpanContext::fileDescriptor() { return binaryDescriptor; }
std::string_view Span::fileDescriptor() { return binaryDescriptor; }
std::string_view Trace::fileDescriptor() { return binaryDescriptor; }
std::string_view Field::fileDescriptor() { return binaryDescriptor; }

}  // namespace korvand::tracing::wire
