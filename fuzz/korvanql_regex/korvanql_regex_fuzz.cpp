// Exact-pattern detection reads any text without failing badly: it never
// lists more than the allowed number of values, each value is valid UTF-8,
// and when the engine compiles the pattern every value matches it whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "fuzz/fuzz_check.h"
#include "korvanql/exact_regex.h"
#include "pkg/strconv/utf8.h"

using namespace korvand;
using namespace korvand::korvanql;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string pattern(reinterpret_cast<const char*>(data), size);
  const RegexValues v = matchExactRegex(pattern);
  FUZZ_CHECK(v.values.size() <= kMaxExactRegexValues);
  if (!v.exact) return 0;
  re2::RE2::Options options;
  options.set_log_errors(false);
  const re2::RE2 engine(pattern, options);
  for (const std::string& value : v.values) {
    FUZZ_CHECK(strconv::validUTF8(value));
    FUZZ_CHECK(!engine.ok() || re2::RE2::FullMatch(value, engine));
  }
  // No values stands for the empty text alone.
  FUZZ_CHECK(!engine.ok() || !v.values.empty() || re2::RE2::FullMatch("", engine));
  return 0;
}
