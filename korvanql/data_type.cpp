/*
 * Maps data types to their names, ranks them against each other, finds the type of a Datum and
 * supplies a zero value for a type. The functions keep no changing state. Types without a mapping
 * of their own end in a common fallback after the switch: "unknown", Unknown or the empty Datum.
 */
#include "korvanql/data_type.h"

namespace korvand::korvanql {

std::string_view toString(DataType t) {
  switch (t) {
    case DataType::Float: return "float";
    case DataType::Integer: return "integer";
    case DataType::String: return "string";
    case DataType::Boolean: return "boolean";
    case DataType::Time: return "time";
    case DataType::Duration: return "duration";
    case DataType::Tag: return "tag";
    case DataType::AnyField: return "field";
    case DataType::Unsigned: return "unsigned";
    // Numbers that match no enumerator also leave the switch and print as "unknown".
    case DataType::Unknown: break;
  }
  return "unknown";
}

// True when other outranks t, where a lower number means a higher rank: Integer is less than
// Float. An Unknown t gives true whatever other is, even Unknown.
bool LessThan(DataType t, DataType other) {
  if (t == DataType::Unknown) return true;
  // Unsigned ranks between integer and string although its number is 9.
  if (t == DataType::Unsigned) return other == DataType::Float || other == DataType::Integer;
  // String and higher numbers rank below Unsigned; Float and Integer do not.
  if (other == DataType::Unsigned) return static_cast<int64_t>(t) >= static_cast<int64_t>(DataType::String);
  return other != DataType::Unknown && other < t;
}

DataType InspectDataType(const Datum& v) {
  switch (v.kind()) {
    case Datum::Kind::Float: return DataType::Float;
    case Datum::Kind::Integer: return DataType::Integer;
    case Datum::Kind::Unsigned: return DataType::Unsigned;
    case Datum::Kind::String: return DataType::String;
    case Datum::Kind::Boolean: return DataType::Boolean;
    case Datum::Kind::Time: return DataType::Time;
    case Datum::Kind::Duration: return DataType::Duration;
    case Datum::Kind::Regex:
    case Datum::Kind::None: break;
  }
  return DataType::Unknown;
}

namespace {

const Datum zeroNone;
const Datum zeroFloat64{0.0};
const Datum zeroInt64{int64_t{0}};
const Datum zeroString{std::string()};
const Datum zeroBoolean{false};
const Datum zeroTime{timeutil::Time()};
const Datum zeroDuration{Duration{0}};
const Datum zeroUint64{uint64_t{0}};

}  // namespace

const Datum& Zero(DataType t) {
  switch (t) {
    case DataType::Float: return zeroFloat64;
    case DataType::Integer: return zeroInt64;
    case DataType::String:
    // A tag's value is text, so it shares the string zero.
    case DataType::Tag: return zeroString;
    case DataType::Boolean: return zeroBoolean;
    case DataType::Time: return zeroTime;
    case DataType::Duration: return zeroDuration;
    case DataType::Unsigned: return zeroUint64;
    case DataType::Unknown:
    case DataType::AnyField: break;
  }
  return zeroNone;
}

}  // namespace korvand::korvanql
