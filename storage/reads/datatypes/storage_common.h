// Messages of the storage read API: read requests (filtered, or grouped and
// aggregated), tag key and tag value listings, and the frames in which
// series data comes back. Each record carries its own unrolled codec: an
// exact Size, a writer that fills a buffer of that size from its end
// backwards, and an Unmarshal that decodes into the record as handed over
// (nothing is cleared first; after a failure the record holds what was read
// before it). Records are plain values with no lock; whoever shares one
// between threads guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/errors/errors.h"
#include "pkg/protocodec/any.h"
#include "pkg/protocodec/codec.h"
#include "pkg/protocodec/message.h"
#include "storage/reads/datatypes/predicate.h"

namespace korvand::storage::reads::datatypes {

// The read API schema file's own fixed errors.
extern const ErrorDef ErrInvalidLengthStorageCommon;
extern const ErrorDef ErrIntOverflowStorageCommon;
extern const ErrorDef ErrUnexpectedEndOfGroupStorageCommon;
extern const protocodec::FileErrors kStorageCommonErrors;

size_t encodeVarintStorageCommon(uint8_t* buffer, size_t offset, uint64_t value);
constexpr size_t sovStorageCommon(uint64_t x) { return binaryutil::UvarintSize(x); }
Result<size_t> skipStorageCommon(std::string_view bytes);

using protocodec::AnyMessage;

// ---- Enums ----

enum ReadGroupRequest_Group : int32_t {
  GroupNone = 0,
  // There is no 1.
  GroupBy = 2,
};

// Names the bits of HintFlags; no field has this type.
enum ReadGroupRequest_HintFlags : int32_t {
  HintNone = 0,
  HintNoPoints = 1,
  HintNoSeries = 2,
  HintSchemaAllTime = 4,
};

enum Aggregate_AggregateType : int32_t {
  AggregateTypeNone = 0,
  AggregateTypeSum = 1,
  AggregateTypeCount = 2,
};

// No field has this type.
enum ReadResponse_FrameType : int32_t {
  FrameTypeSeries = 0,
  FrameTypePoints = 1,
};

enum ReadResponse_DataType : int32_t {
  DataTypeFloat = 0,
  DataTypeInteger = 1,
  DataTypeUnsigned = 2,
  DataTypeBoolean = 3,
  DataTypeString = 4,
};

extern const protocodec::EnumNames& ReadGroupRequest_Group_name;
extern const protocodec::EnumValues& ReadGroupRequest_Group_value;
extern const protocodec::EnumNames& ReadGroupRequest_HintFlags_name;
extern const protocodec::EnumValues& ReadGroupRequest_HintFlags_value;
extern const protocodec::EnumNames& Aggregate_AggregateType_name;
extern const protocodec::EnumValues& Aggregate_AggregateType_value;
extern const protocodec::EnumNames& ReadResponse_FrameType_name;
extern const protocodec::EnumValues& ReadResponse_FrameType_value;
extern const protocodec::EnumNames& ReadResponse_DataType_name;
extern const protocodec::EnumValues& ReadResponse_DataType_value;

std::string String(ReadGroupRequest_Group v);
std::string String(Aggregate_AggregateType v);
std::string String(ReadResponse_DataType v);
std::pair<std::string_view, std::vector<int>> EnumDescriptor(ReadGroupRequest_Group v);
std::pair<std::string_view, std::vector<int>> EnumDescriptor(Aggregate_AggregateType v);
std::pair<std::string_view, std::vector<int>> EnumDescriptor(ReadResponse_DataType v);

// The identity and codec of a read API record.
#define KORVAND_STORAGE_MESSAGE(Type, Name, ...)                                       \
  KORVAND_PROTO_RECORD(Type, "zidurorazu.platform.storage." Name, __VA_ARGS__)        \
  bool operator==(const Type&) const = default;

class TimestampRange : public protocodec::MessageOps<TimestampRange> {
  KORVAND_STORAGE_MESSAGE(TimestampRange, "TimestampRange", 6)
  int64_t Start = 0;
  int64_t End = 0;
};

class Aggregate : public protocodec::MessageOps<Aggregate> {
  KORVAND_STORAGE_MESSAGE(Aggregate, "Aggregate", 2)
  Aggregate_AggregateType Type = AggregateTypeNone;
};

class Tag : public protocodec::MessageOps<Tag> {
  KORVAND_STORAGE_MESSAGE(Tag, "Tag", 3)
  std::string Key;
  std::string Value;
};

class ReadFilterRequest : public protocodec::MessageOps<ReadFilterRequest> {
  KORVAND_STORAGE_MESSAGE(ReadFilterRequest, "ReadFilterRequest", 0)
  std::optional<AnyMessage> ReadSource;
  TimestampRange Range;  // always present
  std::optional<datatypes::Predicate> Predicate;
};

class ReadGroupRequest : public protocodec::MessageOps<ReadGroupRequest> {
  KORVAND_STORAGE_MESSAGE(ReadGroupRequest, "ReadGroupRequest", 1)
  std::optional<AnyMessage> ReadSource;
  TimestampRange Range;  // always present
  std::optional<datatypes::Predicate> Predicate;
  std::vector<std::string> GroupKeys;
  ReadGroupRequest_Group Group = GroupNone;
  std::optional<datatypes::Aggregate> Aggregate;
  HintFlags Hints;
};

class ReadResponse_GroupFrame : public protocodec::MessageOps<ReadResponse_GroupFrame> {
  KORVAND_STORAGE_MESSAGE(ReadResponse_GroupFrame, "ReadResponse.GroupFrame", 4, 1)
  std::vector<std::string> TagKeys;
  std::vector<std::string> PartitionKeyVals;
};

class ReadResponse_SeriesFrame : public protocodec::MessageOps<ReadResponse_SeriesFrame> {
  KORVAND_STORAGE_MESSAGE(ReadResponse_SeriesFrame, "ReadResponse.SeriesFrame", 4, 2)
  std::vector<Tag> Tags;
  ReadResponse_DataType DataType = DataTypeFloat;
};

// A run of points: timestamps and values, not required to be of one length.
#define KORVAND_POINTS_FRAME(Type, Name, Index, ValueType)   \
  class Type : public protocodec::MessageOps<Type> {         \
    KORVAND_STORAGE_MESSAGE(Type, "ReadResponse." Name, 4, Index) \
    std::vector<int64_t> Timestamps;                         \
    std::vector<ValueType> Values;                           \
  };
KORVAND_POINTS_FRAME(ReadResponse_FloatPointsFrame, "FloatPointsFrame", 3, double)
KORVAND_POINTS_FRAME(ReadResponse_IntegerPointsFrame, "IntegerPointsFrame", 4, int64_t)
KORVAND_POINTS_FRAME(ReadResponse_UnsignedPointsFrame, "UnsignedPointsFrame", 5, uint64_t)
KORVAND_POINTS_FRAME(ReadResponse_BooleanPointsFrame, "BooleanPointsFrame", 6, bool)
KORVAND_POINTS_FRAME(ReadResponse_StringPointsFrame, "StringPointsFrame", 7, std::string)
#undef KORVAND_POINTS_FRAME

// Members of a frame's data oneof. Each holds its frame, which may be
// absent: a member without a frame is still the set member but writes
// nothing.
#define KORVAND_FRAME_MEMBER(Kind, Member, FrameType) \
  KORVAND_PROTO_ONEOF_MEMBER(Kind, Member, std::optional<FrameType>, std::nullopt, isReadResponse_Frame_Data)
KORVAND_FRAME_MEMBER(ReadResponse_Frame_Group, Group, ReadResponse_GroupFrame)
KORVAND_FRAME_MEMBER(ReadResponse_Frame_Series, Series, ReadResponse_SeriesFrame)
KORVAND_FRAME_MEMBER(ReadResponse_Frame_FloatPoints, FloatPoints, ReadResponse_FloatPointsFrame)
KORVAND_FRAME_MEMBER(ReadResponse_Frame_IntegerPoints, IntegerPoints, ReadResponse_IntegerPointsFrame)
KORVAND_FRAME_MEMBER(ReadResponse_Frame_UnsignedPoints, UnsignedPoints, ReadResponse_UnsignedPointsFrame)
KORVAND_FRAME_MEMBER(ReadResponse_Frame_BooleanPoints, BooleanPoints, ReadResponse_BooleanPointsFrame)
KORVAND_FRAME_MEMBER(ReadResponse_Frame_StringPoints, StringPoints, ReadResponse_StringPointsFrame)
#undef KORVAND_FRAME_MEMBER

// Unset, or one member, in declaration order (group first).
using ReadResponse_Frame_Data =
    std::variant<std::monostate, ReadResponse_Frame_Group, ReadResponse_Frame_Series, ReadResponse_Frame_FloatPoints,
                 ReadResponse_Frame_IntegerPoints, ReadResponse_Frame_UnsignedPoints, ReadResponse_Frame_BooleanPoints,
                 ReadResponse_Frame_StringPoints>;

class ReadResponse_Frame : public protocodec::MessageOps<ReadResponse_Frame> {
  KORVAND_STORAGE_MESSAGE(ReadResponse_Frame, "ReadResponse.Frame", 4, 0)
  ReadResponse_Frame_Data Data;

  // The set member, or null.
  const ReadResponse_Frame_Data* GetData() const { return Data.index() == 0 ? nullptr : &Data; }
  // The frame of the set member when it is of that kind, else null.
  const ReadResponse_GroupFrame* GetGroup() const { return held(&ReadResponse_Frame_Group::Group); }
  const ReadResponse_SeriesFrame* GetSeries() const { return held(&ReadResponse_Frame_Series::Series); }
  const ReadResponse_FloatPointsFrame* GetFloatPoints() const {
    return held(&ReadResponse_Frame_FloatPoints::FloatPoints);
  }
  const ReadResponse_IntegerPointsFrame* GetIntegerPoints() const {
    return held(&ReadResponse_Frame_IntegerPoints::IntegerPoints);
  }
  const ReadResponse_UnsignedPointsFrame* GetUnsignedPoints() const {
    return held(&ReadResponse_Frame_UnsignedPoints::UnsignedPoints);
  }
  const ReadResponse_BooleanPointsFrame* GetBooleanPoints() const {
    return held(&ReadResponse_Frame_BooleanPoints::BooleanPoints);
  }
  const ReadResponse_StringPointsFrame* GetStringPoints() const {
    return held(&ReadResponse_Frame_StringPoints::StringPoints);
  }
  // One value of each member kind, in declaration order.
  static std::vector<ReadResponse_Frame_Data> XXX_OneofWrappers();

 private:
  template <typename Kind, typename T>
  const T* held(std::optional<T> Kind::*member) const {
    const Kind* m = std::get_if<Kind>(&Data);
    return m && (m->*member) ? &*(m->*member) : nullptr;
  }
};

class ReadResponse : public protocodec::MessageOps<ReadResponse> {
  KORVAND_STORAGE_MESSAGE(ReadResponse, "ReadResponse", 4)
  std::vector<ReadResponse_Frame> Frames;
};

class CapabilitiesResponse : public protocodec::MessageOps<CapabilitiesResponse> {
  KORVAND_STORAGE_MESSAGE(CapabilitiesResponse, "CapabilitiesResponse", 5)
  // Written in key order, so that equal maps encode alike.
  std::unordered_map<std::string, std::string> Caps;
};

class TagKeysRequest : public protocodec::MessageOps<TagKeysRequest> {
  KORVAND_STORAGE_MESSAGE(TagKeysRequest, "TagKeysRequest", 7)
  std::optional<AnyMessage> TagsSource;
  TimestampRange Range;  // always present
  std::optional<datatypes::Predicate> Predicate;
};

class TagValuesRequest : public protocodec::MessageOps<TagValuesRequest> {
  KORVAND_STORAGE_MESSAGE(TagValuesRequest, "TagValuesRequest", 8)
  std::optional<AnyMessage> TagsSource;
  TimestampRange Range;  // always present
  std::optional<datatypes::Predicate> Predicate;
  std::string TagKey;
};

class StringValuesResponse : public protocodec::MessageOps<StringValuesResponse> {
  KORVAND_STORAGE_MESSAGE(StringValuesResponse, "StringValuesResponse", 9)
  std::vector<std::string> Values;
};

#undef KORVAND_STORAGE_MESSAGE

}  // namespace korvand::storage::reads::datatypes
