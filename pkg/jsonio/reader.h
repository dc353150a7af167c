// Reading JSON bodies: parsing into nlohmann::json without exceptions, and
// looking up members the way request bodies are matched to records: an
// exact key first, else a key equal regardless of letter case; keys that
// match no field are simply never looked at.
//
// The `read` functions mirror decoding into a record field: a missing
// member or a JSON null leaves `out` unchanged and succeeds; a member of
// the wrong kind fails with "json: cannot unmarshal <kind> into field
// "<key>" of type <type>". Include this header only where bodies are read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"
#include "pkg/jsonio/decoder.h"
#include "pkg/timeutil/time.h"

namespace korvand::jsonio {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects that `parse` accepts.
inline constexpr std::size_t kMaxDepth = 10000;

// One JSON value, surrounded by optional white space. Invalid UTF-8 inside
// strings is read as U+FFFD. Fails with "unexpected end of JSON input",
// "exceeded max depth" or "invalid JSON: <detail>".
Result<Json> parse(std::string_view text);
// The same, with nlohmann's parser callback, which sees every value as it is
// read and may keep it out of the result.
Result<Json> parse(std::string_view text, const Json::parser_callback_t& callback);

// The failure `parse` reports for `text`, found without building the
// document; none when `text` parses.
Error parseFailure(std::string_view text);

// The member of `object` named `key` (exact match first, then a key that
// equals it regardless of case), or nullptr; nullptr too when `object` is
// not an object.
const Json* find(const Json& object, std::string_view key);

// Conversions of one value; `what` names it in the error text.
Result<std::string> asString(const Json& v, std::string_view what);
Result<bool> asBool(const Json& v, std::string_view what);
Result<int64_t> asInt64(const Json& v, std::string_view what);
Result<uint64_t> asUint64(const Json& v, std::string_view what);
Result<double> asDouble(const Json& v, std::string_view what);
// An integer written as a JSON string of decimal digits ("7").
Result<uint64_t> asQuotedUint64(const Json& v, std::string_view what);
Result<timeutil::Time> asTime(const Json& v, std::string_view what);  // RFC 3339 text
Result<std::string> asBytes(const Json& v, std::string_view what);    // base64 text

Error read(const Json& object, std::string_view key, std::string& out);
Error read(const Json& object, std::string_view key, bool& out);
Error read(const Json& object, std::string_view key, int64_t& out);
Error read(const Json& object, std::string_view key, int32_t& out);
Error read(const Json& object, std::string_view key, uint64_t& out);
Error read(const Json& object, std::string_view key, uint32_t& out);
Error read(const Json& object, std::string_view key, double& out);
Error read(const Json& object, std::string_view key, timeutil::Time& out);
// A list of texts; null reads as an empty list.
Error read(const Json& object, std::string_view key, std::vector<std::string>& out);
Error readQuotedUint64(const Json& object, std::string_view key, uint64_t& out);
Error readBytes(const Json& object, std::string_view key, std::string& out);

}  // namespace korvand::jsonio
