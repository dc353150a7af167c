// Field values of points with their text encoding, the names of field
// types, and the fixed errors of point handling.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/errors/errors.h"

namespace korvand::models {

enum class FieldType : int64_t { Integer = 0, Float = 1, Boolean = 2, String = 3, Empty = 4, Unsigned = 5 };

// "Integer" ... "Unsigned"; any other value "FieldType(<n>)".
std::string toString(FieldType type);

// Raw bytes written as they are, unlike text, which is quoted.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A field value; std::monostate is the absent value. Unsigned 64-bit values
// are written with a "u" suffix, every other integer as signed with "i".
using FieldValue = std::variant<std::monostate, double, float, int64_t, int32_t, int16_t, int8_t, uint64_t,
                                uint32_t, uint16_t, uint8_t, bool, std::string, Bytes>;

// Field name to value; names iterate in ascending byte-wise order.
class Fields : public std::map<std::string, FieldValue> {
 public:
  using std::map<std::string, FieldValue>::map;
  // name=value pairs joined by commas, names escaped, in name order.
  std::string marshalBinary() const;
};

// Escapes '"' and '\' of a string field value.
std::string EscapeStringField(std::string_view text);

inline constexpr int64_t MinNanoTime = INT64_MIN + 2;
inline constexpr int64_t MaxNanoTime = INT64_MAX - 1;

inline const ErrorDef ErrInvalidConsistencyLevel{"invalid consistency level"};
inline const ErrorDef ErrPointMustHaveAField{"point without fields is unsupported"};
inline const ErrorDef ErrInvalidNumber{"invalid number"};
inline const ErrorDef ErrInvalidPoint{"point is invalid"};
inline const ErrorDef ErrTimeOutOfRange{"time outside range -9223372036854775806 - 9223372036854775806"};

}  // namespace korvand::models
