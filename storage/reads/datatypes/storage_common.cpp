/*
 * Turns the storage read requests and responses into protobuf wire bytes and back. Size computes
 * the exact encoded length, and MarshalToSizedBuffer then fills a buffer from its end towards its
 * front, so fields are written from the highest number to the lowest and a length is put down
 * after the payload it describes. Unmarshal hands a callback to the shared field loop, which picks
 * the member by field number and skips unknown fields. Size and the writer of a type have to agree
 * on which fields are left out, because nested messages are placed by their computed size. The
 * parts that several messages share, such as the request head and the points frames, live in
 * helper functions.
 */
#include "storage/reads/datatypes/storage_common.h"

#include <algorithm>

namespace korvand::storage::reads::datatypes {

namespace pc = protocodec;
using pc::BackWriter;
using pc::delimitedSize;
using pc::Reader;

size_t encodeVarintStorageCommon(uint8_t* buffer, size_t offset, uint64_t value) {
  return pc::encodeVarint(buffer, offset, value);
}

// The bytes must begin at a field's key. The result counts the key as well as the value, which the
// Caps decoder relies on when it moves past an unknown field.
Result<size_t> skipStorageCommon(std::string_view bytes) { return pc::skipField(bytes, kStorageCommonErrors); }

std::string String(ReadGroupRequest_Group v) { return pc::enumText(ReadGroupRequest_Group_name, v); }
std::string String(Aggregate_AggregateType v) { return pc::enumText(Aggregate_AggregateType_name, v); }
std::string String(ReadResponse_DataType v) { return pc::enumText(ReadResponse_DataType_name, v); }
// The argument only selects the overload; its value is not used. The numbers are an index path
// counted from 0: message 1 is ReadGroupRequest, and 0 is its first enum.
std::pair<std::string_view, std::vector<int>> EnumDescriptor(ReadGroupRequest_Group) {
  return {ReadResponse::fileDescriptor(), {1, 0}};
}
std::pair<std::string_view, std::vector<int>> EnumDescriptor(Aggregate_AggregateType) {
  return {ReadResponse::fileDescriptor(), {2, 0}};
}
// ReadResponse is message 4, and DataType is its second enum after FrameType, hence {4, 1}.
std::pair<std::string_view, std::vector<int>> EnumDescriptor(ReadResponse_DataType) {
  return {ReadResponse::fileDescriptor(), {4, 1}};
}

namespace {

// Binds this schema's error set to the shared field loop. The callback returns false to stop the
// loop, after the failure has been recorded in the reader.
template <typename OnField>
Error decode(std::string_view bytes, const char* name, OnField onField) {
  return pc::decodeFields(bytes, kStorageCommonErrors, name, onField);
}

// Zero is the default and takes no bytes, and the writers leave it out by the same test. The 1 is
// the key, which fits one byte for field numbers up to 15.
size_t enumSize(int32_t v) { return v != 0 ? 1 + binaryutil::UvarintSize(pc::widenEnum(v)) : 0; }
// The cast keeps the two's complement bits, so a negative number needs the longest varint: 300
// takes 1 + 2 = 3 bytes, while -1 takes 1 + 10 = 11.
size_t int64Size(int64_t v) { return v != 0 ? 1 + binaryutil::UvarintSize(static_cast<uint64_t>(v)) : 0; }
size_t bytesSize(const std::string& s) { return s.empty() ? 0 : delimitedSize(s.size()); }
template <typename M>
size_t optionalSize(const std::optional<M>& m) {
  // The test is for presence, not content: a message that is present but empty still takes two
  // bytes, a key and a zero length, so the receiver can tell it from an absent one.
  return m ? delimitedSize(m->Size()) : 0;
}

template <typename M>
Error writeOptional(BackWriter& w, uint8_t key, const std::optional<M>& m) {
  // An absent message writes nothing and counts as success, matching the 0 from optionalSize.
  return m ? pc::writeMessage(w, key, *m) : Error();
}

Error writeOptionalAny(BackWriter& w, uint8_t key, const std::optional<AnyMessage>& any) {
  if (any) {
    // The payload goes into the still unwritten front part of the buffer and has to end where that
    // part ends. Only then does advance claim its n bytes, and prefix puts the key and length
    // before them. Swapping the last two calls would place the prefix where the payload already
    // lies.
    size_t n = any->MarshalToSizedBuffer(w.front());
    w.advance(n);
    w.prefix(key, n);
  }
  return {};
}

// A pointer-held embedded message: created when absent, then decoded into.
template <typename M>
bool readOptional(Reader& r, uint32_t wire, const char* field, std::optional<M>& into) {
  // The wire type is checked before anything is created, so a field of the wrong type does not
  // leave an empty message behind.
  if (wire != 2) return r.wrongWireType(wire, field);
  if (!into) into.emplace();
  return pc::readMessage(r, wire, field, *into);
}

// ---- The source, range and predicate that open every request ----

// Source and predicate are the optional members at fields 1 and 3; the range
// at field 2 is always written.
size_t requestHeadSize(const std::optional<AnyMessage>& source, const TimestampRange& range,
                       const std::optional<Predicate>& predicate) {
  // The range has no presence test: with both ends zero it still takes two bytes, 0x12 and a zero
  // length.
  return optionalSize(source) + delimitedSize(range.Size()) + optionalSize(predicate);
}

Error writeRequestHead(BackWriter& w, const std::optional<AnyMessage>& source, const TimestampRange& range,
                       const std::optional<Predicate>& predicate) {
  // Fields go down as 3, 2, 1 so that the finished bytes read 1, 2, 3. A key is the field number
  // times 8 plus the wire type: 0x1a is 3 * 8 + 2, where 2 means length-delimited.
  if (Error e = writeOptional(w, 0x1a, predicate)) return e;
  if (Error e = pc::writeMessage(w, 0x12, range)) return e;
  return writeOptionalAny(w, 0x0a, source);
}

// Reads fields 1 to 3; `sourceName` is the member name of field 1.
bool readRequestHead(Reader& r, int32_t field, uint32_t wire, const char* sourceName,
                     std::optional<AnyMessage>& source, TimestampRange& range, std::optional<Predicate>& predicate) {
  // The default branch skips unknown numbers. A request with more fields must therefore handle its
  // own numbers first and pass only the rest on to this function.
  switch (field) {
    case 1:
      return readOptional(r, wire, sourceName, source);
    case 2:
      return pc::readMessage(r, wire, "Range", range);
    case 3:
      return readOptional(r, wire, "Predicate", predicate);
    default:
      return r.skip();
  }
}

// ---- Points frames: packed timestamps, then values of each kind ----

size_t valuesSize(const std::vector<double>& v) { return v.empty() ? 0 : delimitedSize(8 * v.size()); }
// Packed varints differ in width, so the payload has to be summed over the values instead of
// multiplied.
size_t valuesSize(const std::vector<int64_t>& v) {
  return v.empty() ? 0 : delimitedSize(pc::packedVarintPayload(v));
}
size_t valuesSize(const std::vector<uint64_t>& v) {
  return v.empty() ? 0 : delimitedSize(pc::packedVarintPayload(v));
}
// A packed bool is a varint of one byte, so the count is also the payload length.
size_t valuesSize(const std::vector<bool>& v) { return v.empty() ? 0 : delimitedSize(v.size()); }
// Strings cannot be packed. Each element is a field with its own key and length, so there is no
// common prefix to leave out for an empty list.
size_t valuesSize(const std::vector<std::string>& v) { return pc::stringListSize(v); }

// The key is 0x12 in all five overloads, since field 2 holds the values and both packed lists and
// strings are length-delimited. The element type of the frame picks the overload.
void writeValues(BackWriter& w, const std::vector<double>& v) { w.packedDouble(0x12, v); }
void writeValues(BackWriter& w, const std::vector<int64_t>& v) { w.packedVarint(0x12, v); }
void writeValues(BackWriter& w, const std::vector<uint64_t>& v) { w.packedVarint(0x12, v); }
void writeValues(BackWriter& w, const std::vector<bool>& v) { w.packedBool(0x12, v); }
void writeValues(BackWriter& w, const std::vector<std::string>& v) { pc::writeStringList(w, 0x12, v); }

bool readValues(Reader& r, uint32_t wire, std::vector<double>& v) { return r.repeatedDouble(wire, "Values", v); }
bool readValues(Reader& r, uint32_t wire, std::vector<int64_t>& v) { return r.repeatedVarint(wire, "Values", v); }
bool readValues(Reader& r, uint32_t wire, std::vector<uint64_t>& v) { return r.repeatedVarint(wire, "Values", v); }
bool readValues(Reader& r, uint32_t wire, std::vector<bool>& v) { return r.repeatedVarint(wire, "Values", v); }
// Takes one string per call, as the elements arrive as separate fields; the numeric overloads may
// take a whole packed list at once.
bool readValues(Reader& r, uint32_t wire, std::vector<std::string>& v) {
  return pc::readStringElement(r, wire, "Values", v);
}

template <typename Frame>
size_t pointsSize(const Frame& f) {
  // Timestamps are fixed 8-byte numbers: 100 of them make a payload of 800, whose length needs two
  // bytes, so the field takes 1 + 2 + 800 = 803.
  size_t n = f.Timestamps.empty() ? 0 : delimitedSize(8 * f.Timestamps.size());
  return n + valuesSize(f.Values);
}

template <typename Frame>
size_t writePoints(const Frame& f, std::span<uint8_t> buffer) {
  BackWriter w(buffer);
  // Values are field 2 and so go down before the timestamps. Both tests mirror pointsSize; writing
  // an empty list as a zero-length field would make the output longer than Size announced.
  if (!f.Values.empty()) writeValues(w, f.Values);
  if (!f.Timestamps.empty()) w.packedFixed64(0x0a, f.Timestamps);
  return w.written();
}

template <typename Frame>
Error readPoints(Frame& f, std::string_view bytes, const char* name) {
  // Nothing here compares the two lists, so a frame may come out with different numbers of
  // timestamps and values.
  return decode(bytes, name, [&](Reader& r, int32_t field, uint32_t wire) {
    switch (field) {
      case 1:
        return r.repeatedFixed64(wire, "Timestamps", f.Timestamps);
      case 2:
        return readValues(r, wire, f.Values);
      default:
        return r.skip();
    }
  });
}

// ---- Frame members: a frame, which may be absent, under its own number ----

template <typename FrameType>
size_t memberSize(const std::optional<FrameType>& frame) {
  return frame ? delimitedSize(frame->Size()) : 0;
}

template <typename FrameType>
Result<size_t> writeMember(const std::optional<FrameType>& frame, uint8_t key, std::span<uint8_t> buffer) {
  // Without a frame nothing is written and the result is 0, in step with memberSize.
  BackWriter w(buffer);
  if (frame) {
    if (Error e = pc::writeMessage(w, key, *frame)) return fail(e);
  }
  return w.written();
}

template <typename Member>
Result<size_t> memberMarshalTo(const Member& member, std::span<uint8_t> buffer) {
  // The writer works against the end of its span, so the buffer is first cut to the exact size;
  // otherwise the bytes would not start at the front of a larger buffer. The buffer must hold at
  // least Size() bytes, as first() requires.
  return member.MarshalToSizedBuffer(buffer.first(member.Size()));
}

}  // namespace

// Key carries the field number of the member within the frame, from 0x0a for field 1 to 0x3a for
// field 7, so a wrong key here would send a frame to another kind on reading. Decoding is done by
// readFrameMember further down.
#define KORVAND_FRAME_MEMBER_CODEC(Kind, Member, Key)                                               \
  size_t Kind::Size() const { return memberSize(Member); }                                          \
  Result<size_t> Kind::MarshalTo(std::span<uint8_t> buffer) const { return memberMarshalTo(*this, buffer); } \
  Result<size_t> Kind::MarshalToSizedBuffer(std::span<uint8_t> buffer) const { return writeMember(Member, Key, buffer); }
KORVAND_FRAME_MEMBER_CODEC(ReadResponse_Frame_Series, Series, 0x0a)
KORVAND_FRAME_MEMBER_CODEC(ReadResponse_Frame_FloatPoints, FloatPoints, 0x12)
KORVAND_FRAME_MEMBER_CODEC(ReadResponse_Frame_IntegerPoints, IntegerPoints, 0x1a)
KORVAND_FRAME_MEMBER_CODEC(ReadResponse_Frame_UnsignedPoints, UnsignedPoints, 0x22)
KORVAND_FRAME_MEMBER_CODEC(ReadResponse_Frame_BooleanPoints, BooleanPoints, 0x2a)
KORVAND_FRAME_MEMBER_CODEC(ReadResponse_Frame_StringPoints, StringPoints, 0x32)
KORVAND_FRAME_MEMBER_CODEC(ReadResponse_Frame_Group, Group, 0x3a)
#undef KORVAND_FRAME_MEMBER_CODEC

#define KORVAND_POINTS_FRAME_CODEC(Type, Name)                                                          \
  size_t Type::Size() const { return pointsSize(*this); }                                              \
  Result<size_t> Type::MarshalToSizedBuffer(std::span<uint8_t> buffer) const { return writePoints(*this, buffer); } \
  Error Type::Unmarshal(std::string_view bytes) { return readPoints(*this, bytes, Name); }
KORVAND_POINTS_FRAME_CODEC(ReadResponse_FloatPointsFrame, "FloatPointsFrame")
KORVAND_POINTS_FRAME_CODEC(ReadResponse_IntegerPointsFrame, "IntegerPointsFrame")
KORVAND_POINTS_FRAME_CODEC(ReadResponse_UnsignedPointsFrame, "UnsignedPointsFrame")
KORVAND_POINTS_FRAME_CODEC(ReadResponse_BooleanPointsFrame, "BooleanPointsFrame")
KORVAND_POINTS_FRAME_CODEC(ReadResponse_StringPointsFrame, "StringPointsFrame")
#undef KORVAND_POINTS_FRAME_CODEC

// ---- TimestampRange ----

size_t TimestampRange::Size() const { return int64Size(Start) + int64Size(End); }

Result<size_t> TimestampRange::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  BackWriter w(buffer);
  // 0x10 and 0x08 are fields 2 and 1 with wire type 0, a varint. The tests and casts must match
  // int64Size, or the enclosing request would reckon with a wrong length.
  if (End != 0) w.varintField(0x10, static_cast<uint64_t>(End));
  if (Start != 0) w.varintField(0x08, static_cast<uint64_t>(Start));
  return w.written();
}

Error TimestampRange::Unmarshal(std::string_view bytes) {
  return decode(bytes, "TimestampRange", [&](Reader& r, int32_t field, uint32_t wire) {
    switch (field) {
      case 1:
        return pc::readVarintScalar(r, wire, "Start", Start);
      case 2:
        return pc::readVarintScalar(r, wire, "End", End);
      default:
        return r.skip();
    }
  });
}

// ---- Aggregate ----

size_t Aggregate::Size() const { return enumSize(Type); }

Result<size_t> Aggregate::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  BackWriter w(buffer);
  // The value is widened in the same way as in enumSize, so that the length computed and the bytes
  // written agree.
  if (Type != 0) w.varintField(0x08, pc::widenEnum(Type));
  return w.written();
}

Error Aggregate::Unmarshal(std::string_view bytes) {
  return decode(bytes, "Aggregate", [&](Reader& r, int32_t field, uint32_t wire) {
    return field == 1 ? pc::readEnum(r, wire, "Type", Type) : r.skip();
  });
}

// ---- Tag ----

size_t Tag::Size() const { return bytesSize(Key) + bytesSize(Value); }

// Key "a" with value "bc" becomes 0a 01 61 12 02 62 63, seven bytes: three for the key field and
// four for the value field. An empty string is left out and reads back as empty in a new Tag.
Result<size_t> Tag::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  BackWriter w(buffer);
  if (!Value.empty()) w.delimited(0x12, Value);
  if (!Key.empty()) w.delimited(0x0a, Key);
  return w.written();
}

Error Tag::Unmarshal(std::string_view bytes) {
  return decode(bytes, "Tag", [&](Reader& r, int32_t field, uint32_t wire) {
    switch (field) {
      case 1:
        return pc::readString(r, wire, "Key", Key);
      case 2:
        return pc::readString(r, wire, "Value", Value);
      default:
        return r.skip();
    }
  });
}

// ---- ReadFilterRequest ----

size_t ReadFilterRequest::Size() const { return requestHeadSize(ReadSource, Range, Predicate); }

Result<size_t> ReadFilterRequest::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  BackWriter w(buffer);
  // The request consists of the shared head alone. The head can fail through its nested messages,
  // and that error ends the encoding.
  if (Error e = writeRequestHead(w, ReadSource, Range, Predicate)) return fail(e);
  return w.written();
}

Error ReadFilterRequest::Unmarshal(std::string_view bytes) {
  return decode(bytes, "ReadFilterRequest", [&](Reader& r, int32_t field, uint32_t wire) {
    return readRequestHead(r, field, wire, "ReadSource", ReadSource, Range, Predicate);
  });
}

// ---- ReadGroupRequest ----

size_t ReadGroupRequest::Size() const {
  return requestHeadSize(ReadSource, Range, Predicate) + pc::stringListSize(GroupKeys) + enumSize(Group) +
         optionalSize(Aggregate) + (Hints.bits() != 0 ? 5 : 0);
}

Result<size_t> ReadGroupRequest::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  BackWriter w(buffer);
  if (Hints.bits() != 0) {
    // The value goes down before its key because writing runs backwards. 0x3d is 7 * 8 + 5, field
    // 7 as a fixed 32-bit number.
    w.fixed32(Hints.bits());
    w.byte(0x3d);
  }
  if (Error e = writeOptional(w, 0x32, Aggregate)) return fail(e);
  if (Group != 0) w.varintField(0x28, pc::widenEnum(Group));
  // The group keys are field 4, so they come after fields 7, 6 and 5 here and directly before the
  // head, which holds the lowest numbers.
  pc::writeStringList(w, 0x22, GroupKeys);
  if (Error e = writeRequestHead(w, ReadSource, Range, Predicate)) return fail(e);
  return w.written();
}

Error ReadGroupRequest::Unmarshal(std::string_view bytes) {
  return decode(bytes, "ReadGroupRequest", [&](Reader& r, int32_t field, uint32_t wire) {
    switch (field) {
      case 4:
        return pc::readStringElement(r, wire, "GroupKeys", GroupKeys);
      case 5:
        return pc::readEnum(r, wire, "Group", Group);
      case 6:
        return readOptional(r, wire, "Aggregate", Aggregate);
      case 7: {
        if (wire != 5) return r.wrongWireType(wire, "Hints");
        // The old hints are dropped before the four bytes are read, so input that is cut short
        // leaves the default and not a stale value.
        Hints = HintFlags();
        uint32_t bits;
        if (!r.fixed32(bits)) return false;
        Hints = HintFlags(bits);
        return true;
      }
      default:
        // Numbers 1 to 3 are read by the shared head, which also skips anything unknown.
        return readRequestHead(r, field, wire, "ReadSource", ReadSource, Range, Predicate);
    }
  });
}

// ---- ReadResponse.GroupFrame ----

size_t ReadResponse_GroupFrame::Size() const {
  return pc::stringListSize(TagKeys) + pc::stringListSize(PartitionKeyVals);
}

Result<size_t> ReadResponse_GroupFrame::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  BackWriter w(buffer);
  // PartitionKeyVals is field 2 and TagKeys field 1, so the later field is written first.
  pc::writeStringList(w, 0x12, PartitionKeyVals);
  pc::writeStringList(w, 0x0a, TagKeys);
  return w.written();
}

Error ReadResponse_GroupFrame::Unmarshal(std::string_view bytes) {
  return decode(bytes, "GroupFrame", [&](Reader& r, int32_t field, uint32_t wire) {
    switch (field) {
      case 1:
        return pc::readStringElement(r, wire, "TagKeys", TagKeys);
      case 2:
        return pc::readStringElement(r, wire, "PartitionKeyVals", PartitionKeyVals);
      default:
        return r.skip();
    }
  });
}

// ---- ReadResponse.SeriesFrame ----

size_t ReadResponse_SeriesFrame::Size() const {
  size_t n = enumSize(DataType);
  // A tag with empty key and value still counts two bytes, so the number of tags survives
  // encoding.
  for (const Tag& tag : Tags) n += delimitedSize(tag.Size());
  return n;
}

Result<size_t> ReadResponse_SeriesFrame::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  BackWriter w(buffer);
  if (DataType != 0) w.varintField(0x10, pc::widenEnum(DataType));
  // Going from the last tag to the first makes them come out in list order. The test compares
  // before it decrements, so the unsigned index cannot wrap at the start: two tags give 1 and 0,
  // and an empty list gives no pass.
  for (size_t i = Tags.size(); i-- > 0;) {
    if (Error e = pc::writeMessage(w, 0x0a, Tags[i])) return fail(e);
  }
  return w.written();
}

Error ReadResponse_SeriesFrame::Unmarshal(std::string_view bytes) {
  return decode(bytes, "SeriesFrame", [&](Reader& r, int32_t field, uint32_t wire) {
    switch (field) {
      case 1:
        if (wire != 2) return r.wrongWireType(wire, "Tags");
        // The tag is appended first and decoded in place, so a failed read leaves a partly filled
        // tag at the end. Tags already in the frame are kept, and new ones follow them.
        Tags.emplace_back();
        return pc::readMessage(r, wire, "Tags", Tags.back());
      case 2:
        return pc::readEnum(r, wire, "DataType", DataType);
      default:
        return r.skip();
    }
  });
}

// ---- ReadResponse.Frame ----

std::vector<ReadResponse_Frame_Data> ReadResponse_Frame::XXX_OneofWrappers() {
  // One value per kind, with no frame set in it, so a caller can learn the possible types of the
  // oneof. The order differs from the field numbers: Group comes first here but is field 7.
  return {ReadResponse_Frame_Group{},         ReadResponse_Frame_Series{},
          ReadResponse_Frame_FloatPoints{},   ReadResponse_Frame_IntegerPoints{},
          ReadResponse_Frame_UnsignedPoints{}, ReadResponse_Frame_BooleanPoints{},
          ReadResponse_Frame_StringPoints{}};
}

size_t ReadResponse_Frame::Size() const {
  return std::visit(
      [](const auto& member) -> size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::monostate>) {
          // With no kind set the frame encodes to nothing, and the writer below skips the same
          // case.
          return 0;
        } else {
          return member.Size();
        }
      },
      Data);
}

Result<size_t> ReadResponse_Frame::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  BackWriter w(buffer);
  Error failure;
  std::visit(
      [&](const auto& member) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(member)>, std::monostate>) {
          // The member sizes itself and writes forwards from the new position.
          size_t size = member.Size();
          // Moving the position first opens a gap of exactly the member's size: with 10 free bytes
          // and a size of 4 the position goes to 6, and the member gets bytes 6 to 9. Its error is
          // kept in failure because the visitor returns nothing.
          w.advance(size);
          auto written = member.MarshalTo(buffer.subspan(w.pos(), size));
          if (!written) failure = written.error();
        }
      },
      Data);
  if (failure) return fail(failure);
  return w.written();
}

namespace {

// A oneof member: a new frame decoded from the payload replaces whatever
// the oneof held.
template <typename Kind, typename FrameType>
bool readFrameMember(Reader& r, uint32_t wire, const char* field, std::optional<FrameType> Kind::*member,
                     ReadResponse_Frame_Data& data) {
  if (wire != 2) return r.wrongWireType(wire, field);
  // Decoding goes into a separate value that is moved into the oneof only on success, so a failed
  // read leaves the earlier member in place. If the input holds several members, the last one
  // stays and they are not merged.
  Kind fresh;
  (fresh.*member).emplace();
  if (!pc::readMessage(r, wire, field, *(fresh.*member))) return false;
  data = std::move(fresh);
  return true;
}

}  // namespace

Error ReadResponse_Frame::Unmarshal(std::string_view bytes) {
  return decode(bytes, "Frame", [&](Reader& r, int32_t field, uint32_t wire) {
    switch (field) {
      case 1:
        return readFrameMember(r, wire, "Series", &ReadResponse_Frame_Series::Series, Data);
      case 2:
        return readFrameMember(r, wire, "FloatPoints", &ReadResponse_Frame_FloatPoints::FloatPoints, Data);
      case 3:
        return readFrameMember(r, wire, "IntegerPoints", &ReadResponse_Frame_IntegerPoints::IntegerPoints, Data);
      case 4:
        return readFrameMember(r, wire, "UnsignedPoints", &ReadResponse_Frame_UnsignedPoints::UnsignedPoints, Data);
      case 5:
        return readFrameMember(r, wire, "BooleanPoints", &ReadResponse_Frame_BooleanPoints::BooleanPoints, Data);
      case 6:
        return readFrameMember(r, wire, "StringPoints", &ReadResponse_Frame_StringPoints::StringPoints, Data);
      case 7:
        return readFrameMember(r, wire, "Group", &ReadResponse_Frame_Group::Group, Data);
      default:
        return r.skip();
    }
  });
}

// ---- ReadResponse ----

size_t ReadResponse::Size() const {
  size_t n = 0;
  // A frame without data still takes two bytes here, so it keeps its place in the list.
  for (const ReadResponse_Frame& frame : Frames) n += delimitedSize(frame.Size());
  return n;
}

Result<size_t> ReadResponse::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  BackWriter w(buffer);
  // Runs backwards for the same reason as the tags of a series frame, so the frames keep their
  // order.
  for (size_t i = Frames.size(); i-- > 0;) {
    if (Error e = pc::writeMessage(w, 0x0a, Frames[i])) return fail(e);
  }
  return w.written();
}

Error ReadResponse::Unmarshal(std::string_view bytes) {
  return decode(bytes, "ReadResponse", [&](Reader& r, int32_t field, uint32_t wire) {
    if (field != 1) return r.skip();
    if (wire != 2) return r.wrongWireType(wire, "Frames");
    // The frame is decoded in place, after those the response already holds.
    Frames.emplace_back();
    return pc::readMessage(r, wire, "Frames", Frames.back());
  });
}

// ---- CapabilitiesResponse ----

namespace {

// Both fields count even when empty, as the writer puts both down without a test: an entry of two
// empty strings has a payload of 4 bytes and takes 6 in all.
size_t capsEntrySize(const std::string& key, const std::string& value) {
  return delimitedSize(key.size()) + delimitedSize(value.size());
}

}  // namespace

size_t CapabilitiesResponse::Size() const {
  size_t n = 0;
  for (const auto& [key, value] : Caps) n += delimitedSize(capsEntrySize(key, value));
  return n;
}

Result<size_t> CapabilitiesResponse::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(Caps.size());
  for (const auto& entry : Caps) entries.push_back(&entry);
  // Sorting by key gives equal maps equal bytes, whatever order the container yields. Only
  // pointers are sorted, so no string is copied; they hold because Caps does not change during the
  // call.
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  BackWriter w(buffer);
  for (size_t i = entries.size(); i-- > 0;) {
    // The entry's length is the growth of the output since this mark: "a" and "b" add 3 bytes
    // each, so the prefix becomes 0a 06. The value goes down before the key so that the key comes
    // first in the bytes.
    size_t before = w.written();
    w.delimited(0x12, entries[i]->second);
    w.delimited(0x0a, entries[i]->first);
    w.prefix(0x0a, w.written() - before);
  }
  return w.written();
}

Error CapabilitiesResponse::Unmarshal(std::string_view bytes) {
  return decode(bytes, "CapabilitiesResponse", [&](Reader& r, int32_t field, uint32_t wire) {
    if (field != 1) return r.skip();
    if (wire != 2) return r.wrongWireType(wire, "Caps");
    std::string_view payload;
    if (!r.payload(payload)) return false;
    // The payload is a view into bytes, so the pointer difference is its offset there.
    const auto start = static_cast<size_t>(payload.data() - bytes.data());
    // The entry's fields are read from the whole remaining input, so that
    // an over-long varint is an overflow as anywhere else; each must then
    // end within the entry.
    Reader entry(bytes.substr(start), kStorageCommonErrors);
    // The entry's reader counts from the start of the payload, so the payload's size is also the
    // position where the entry ends.
    const size_t end = payload.size();
    std::string key, value;
    while (entry.pos() < end) {
      size_t keyStart = entry.pos();
      uint64_t k;
      if (!entry.varint(k)) return r.failWith(entry.error);
      // The reader could run on into the field after the entry, so its position is checked after
      // each read.
      if (entry.pos() > end) return r.failWith(ErrUnexpectedEOF);
      auto number = static_cast<int32_t>(static_cast<uint32_t>(k >> 3));
      if (number == 1 || number == 2) {
        std::string_view text;
        if (!entry.payload(text)) return r.failWith(entry.error);
        if (entry.pos() > end) return r.failWith(ErrUnexpectedEOF);
        (number == 1 ? key : value).assign(text);
      } else {
        // The skip starts at the key again, not behind it, so its count includes the key and is
        // measured from keyStart. With keyStart 6, end 8 and a count of 2 the field just fits, and
        // the seek to 8 ends the loop.
        auto skipped = skipStorageCommon(bytes.substr(start + keyStart));
        if (!skipped) return r.failWith(skipped.error());
        if (*skipped > end - keyStart) return r.failWith(ErrUnexpectedEOF);
        entry.seek(keyStart + *skipped);
      }
    }
    // A key that occurs again takes the later value. A key or value missing from the entry counts
    // as an empty string.
    Caps.insert_or_assign(std::move(key), std::move(value));
    return true;
  });
}

// ---- TagKeysRequest, TagValuesRequest ----

size_t TagKeysRequest::Size() const { return requestHeadSize(TagsSource, Range, Predicate); }

Result<size_t> TagKeysRequest::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  BackWriter w(buffer);
  if (Error e = writeRequestHead(w, TagsSource, Range, Predicate)) return fail(e);
  return w.written();
}

Error TagKeysRequest::Unmarshal(std::string_view bytes) {
  return decode(bytes, "TagKeysRequest", [&](Reader& r, int32_t field, uint32_t wire) {
    // Only the member name for field 1 differs from ReadFilterRequest; it is passed along for the
    // error message.
    return readRequestHead(r, field, wire, "TagsSource", TagsSource, Range, Predicate);
  });
}

size_t TagValuesRequest::Size() const { return requestHeadSize(TagsSource, Range, Predicate) + bytesSize(TagKey); }

Result<size_t> TagValuesRequest::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  BackWriter w(buffer);
  // The tag key is field 4, above the three fields of the head, so it is written before them.
  if (!TagKey.empty()) w.delimited(0x22, TagKey);
  if (Error e = writeRequestHead(w, TagsSource, Range, Predicate)) return fail(e);
  return w.written();
}

Error TagValuesRequest::Unmarshal(std::string_view bytes) {
  return decode(bytes, "TagValuesRequest", [&](Reader& r, int32_t field, uint32_t wire) {
    // Field 4 has to be caught here, because the head reader would skip it as unknown.
    if (field == 4) return pc::readString(r, wire, "TagKey", TagKey);
    return readRequestHead(r, field, wire, "TagsSource", TagsSource, Range, Predicate);
  });
}

// ---- StringValuesResponse ----

size_t StringValuesResponse::Size() const { return pc::stringListSize(Values); }

Result<size_t> StringValuesResponse::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  BackWriter w(buffer);
  pc::writeStringList(w, 0x0a, Values);
  return w.written();
}

Error StringValuesResponse::Unmarshal(std::string_view bytes) {
  return decode(bytes, "StringValuesResponse", [&](Reader& r, int32_t field, uint32_t wire) {
    // Each field 1 in the input adds one string, so the values keep the order in which they
    // arrive.
    return field == 1 ? pc::readStringElement(r, wire, "Values", Values) : r.skip();
  });
}

}  // namespace korvand::storage::reads::datatypes
