// Iterator options arrive from other nodes: decoding any bytes must fail
// cleanly or give options that encode, decode again and encode to the same
// bytes, and whose windows and intervals compute without overflow whatever
// interval, offset and zone they carry.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "query/iterator_options.h"

using namespace korvand;
using namespace korvand::query;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietProtobufLogs();
  // An exact-size copy, so that a sanitizer sees any read past the end.
  auto copy = std::make_unique<char[]>(size == 0 ? 1 : size);
  std::copy(data, data + size, copy.get());
  const std::string_view bytes(copy.get(), size);

  IteratorOptions opt;
  opt.Limit = 42;
  if (Error err = opt.UnmarshalBinary(bytes)) {
    FUZZ_CHECK(opt.Limit == 42 && opt.Sources.empty());  // the receiver stays as it was
    return 0;
  }

  auto first = opt.MarshalBinary();
  FUZZ_CHECK(first.has_value());  // decoded sources are always measurements
  IteratorOptions again;
  FUZZ_CHECK(again.UnmarshalBinary(*first).ok());
  auto second = again.MarshalBinary();
  FUZZ_CHECK(second.has_value() && *second == *first);

  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (int64_t t : {kMin, MinTime, int64_t{-1}, int64_t{0}, opt.StartTime, opt.EndTime, MaxTime, kMax}) {
    (void)opt.Window(t);
  }
  (void)opt.DerivativeInterval();
  (void)opt.ElapsedInterval();
  (void)opt.IntegralInterval();
  (void)opt.GetDimensions();
  return 0;
}
