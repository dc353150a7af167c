// The invariant every fuzz target of a hand-written record codec checks: whatever decodes,
// encodes to exactly Size() bytes, and those bytes decode to a record that
// encodes the same again. Bytes are compared rather than records, since NaN
// values are kept bit for bit but never compare equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"

template <typename M>
void checkRoundTrip(const uint8_t* data, size_t size) {
  quietProtobufLogs();
  M first;
  if (first.Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size))) return;
  auto encoded = first.Marshal();
  FUZZ_CHECK(encoded.has_value());
  FUZZ_CHECK(encoded->size() == first.Size());
  M second;
  FUZZ_CHECK(!second.Unmarshal(*encoded));
  auto again = second.Marshal();
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *encoded);
}
