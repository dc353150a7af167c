// The kinds of value of the query language (DataType) and the tagged
// run-time value (Datum) that evaluation computes with: float, integer,
// unsigned, string, boolean, compiled regular expression, point in time,
// duration, or no value. Everything here is immutable or a plain value and
// may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "pkg/timeutil/time.h"

namespace re2 {
class RE2;
}

namespace korvand::korvanql {

enum class DataType : int64_t {
  Unknown = 0,
  Float = 1,
  Integer = 2,
  String = 3,
  Boolean = 4,
  Time = 5,
  Duration = 6,
  Tag = 7,
  AnyField = 8,
  Unsigned = 9,
};

// "float", "integer", ...; "unknown" for Unknown and any value outside the enumeration.
std::string_view toString(DataType t);

// True when `other` ranks above `t` in the precedence float, integer,
// unsigned, string, boolean, time, duration, tag, field, unknown. Unknown is
// less than everything, itself included.
bool LessThan(DataType t, DataType other);

// A span of time in nanoseconds, kept apart from a plain integer.
struct Duration {
  int64_t Nanoseconds = 0;
  bool operator==(const Duration&) const = default;
};

using Regex = std::shared_ptr<const re2::RE2>;

// A run-time value. The alternatives are listed in Kind order; the default
// value is None.
class Datum {
 public:
  enum class Kind { None, Float, Integer, Unsigned, String, Boolean, Regex, Time, Duration };

  Datum() = default;
  Datum(double v) : v_(v) {}              // NOLINT(google-explicit-constructor)
  Datum(int64_t v) : v_(v) {}             // NOLINT(google-explicit-constructor)
  Datum(uint64_t v) : v_(v) {}            // NOLINT(google-explicit-constructor)
  Datum(std::string v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Datum(bool v) : v_(v) {}                // NOLINT(google-explicit-constructor)
  Datum(Regex v) : v_(std::move(v)) {}    // NOLINT(google-explicit-constructor)
  Datum(timeutil::Time v) : v_(v) {}      // NOLINT(google-explicit-constructor)
  Datum(Duration v) : v_(v) {}            // NOLINT(google-explicit-constructor)
  // Other widths and text kinds are refused here so that an int or a
  // string literal never picks an alternative by surprise.
  template <typename T>
  Datum(T) = delete;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNone() const { return kind() == Kind::None; }

  double asFloat() const { return std::get<double>(v_); }
  int64_t asInteger() const { return std::get<int64_t>(v_); }
  uint64_t asUnsigned() const { return std::get<uint64_t>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  bool asBoolean() const { return std::get<bool>(v_); }
  const Regex& asRegex() const { return std::get<Regex>(v_); }
  timeutil::Time asTime() const { return std::get<timeutil::Time>(v_); }
  int64_t asDuration() const { return std::get<Duration>(v_).Nanoseconds; }

 private:
  std::variant<std::monostate, double, int64_t, uint64_t, std::string, bool, Regex, timeutil::Time, Duration> v_;
};

// Datum(std::string) is the one text constructor; plain character arrays
// convert through it explicitly.
inline Datum textDatum(std::string_view s) { return Datum(std::string(s)); }

DataType InspectDataType(const Datum& v);

// The type of a host value, for callers that hold one outside a Datum:
// 64-bit floats are float; signed integers of 32 or 64 bits integer; 64-bit
// unsigned integers unsigned; narrower or other kinds unknown.
template <typename T>
constexpr DataType InspectDataType(const T&) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return DataType::Boolean;
  } else if constexpr (std::is_same_v<V, double>) {
    return DataType::Float;
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V> && (sizeof(V) == 4 || sizeof(V) == 8)) {
    return DataType::Integer;
  } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V> && sizeof(V) == 8) {
    return DataType::Unsigned;
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return DataType::String;
  } else if constexpr (std::is_same_v<V, timeutil::Time>) {
    return DataType::Time;
  } else if constexpr (std::is_same_v<V, Duration>) {
    return DataType::Duration;
  } else {
    return DataType::Unknown;
  }
}

// The zero value of a type, one shared immutable value per type: 0, 0, "",
// false, the zero time, a span of 0, unsigned 0; None for unknown, field
// and values outside the enumeration.
const Datum& Zero(DataType t);

}  // namespace korvand::korvanql
