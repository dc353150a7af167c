// Every text form read from outside (duration text, integers, RFC 3339
// times, JSON bodies) must either fail cleanly or read back what it wrote;
// the writers must produce text their readers take back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "pkg/jsonio/decoder.h"
#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"
#include "pkg/strconv/strconv.h"
#include "pkg/strconv/utf8.h"
#include "pkg/timeutil/duration.h"
#include "pkg/timeutil/time.h"

using namespace korvand;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto d = timeutil::parseDuration(text)) {
    FUZZ_CHECK(timeutil::parseDuration(timeutil::formatDuration(*d)) == *d);
  }

  for (int base : {0, 10, 16}) {
    auto u = strconv::parseUint(text, base, 64);
    auto i = strconv::parseInt(text, base, 64);
    if (u) FUZZ_CHECK(strconv::parseUint(std::to_string(*u), 10, 64) == *u);
    if (i) FUZZ_CHECK(strconv::parseInt(std::to_string(*i), 10, 64) == *i);
    // Unsigned text that fits the signed range reads the same both ways.
    if (u && *u <= static_cast<uint64_t>(INT64_MAX)) FUZZ_CHECK(i && static_cast<uint64_t>(*i) == *u);
  }

  if (auto t = timeutil::Time::parseRFC3339(text)) {
    FUZZ_CHECK(timeutil::Time::parseRFC3339(t->rfc3339Nano()) == *t);
  }

  const std::string quoted = strconv::quote(text);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  FUZZ_CHECK(strconv::validUTF8(quoted));

  // Any text written as a JSON string parses back; valid UTF-8 comes back
  // byte for byte, and nothing HTML-sensitive is left bare.
  std::string encoded;
  jsonio::appendString(encoded, text);
  FUZZ_CHECK(encoded.find_first_of("<>&", 1) == std::string::npos);
  auto back = jsonio::parse(encoded);
  FUZZ_CHECK(back && back->is_string());
  if (strconv::validUTF8(text)) FUZZ_CHECK(back->get<std::string>() == text);

  // The decoder that reads replies as they are scanned accepts and refuses
  // exactly what the document parser does, in the same words.
  const Error streamed = jsonio::decode(text, [](jsonio::Decoder& d) {
    d.skip();
    return Error();
  });
  const auto whole = jsonio::parse(text);
  FUZZ_CHECK(static_cast<bool>(streamed) == !whole);
  if (streamed) FUZZ_CHECK(streamed.str() == whole.error().str());

  // Arbitrary bodies never escape as exceptions.
  if (auto body = jsonio::parse(text)) {
    std::string s;
    int64_t n = 0;
    (void)jsonio::read(*body, "name", s);
    (void)jsonio::read(*body, "id", n);
  }
  return 0;
}
