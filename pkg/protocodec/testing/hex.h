// Test support: wire bytes written as spaced hexadecimal ("0a 02 68 69"),
// and a check that a record encodes to exact bytes and decodes back.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "pkg/errors/errors.h"
#include "pkg/strconv/hex.h"

namespace korvand::protocodec::testing {

// The bytes of spaced hexadecimal; a fixture that is not hex fails the test.
inline std::string bytes(std::string_view hex) {
  auto decoded = strconv::hexDecode(hex);
  EXPECT_TRUE(decoded) << "not hexadecimal: " << hex;
  return decoded.value_or("");
}

inline std::string hex(std::string_view data) { return strconv::hexEncode(data, ' '); }

// `message` encodes to `expected`, Size agrees, and the bytes decode into a
// record that encodes the same again (and, when `equalBack`, equals it).
template <typename M>
void expectEncoding(const M& message, std::string_view expected, bool equalBack = true) {
  auto encoded = message.Marshal();
  ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
  EXPECT_EQ(hex(*encoded), hex(bytes(expected)));
  EXPECT_EQ(message.Size(), encoded->size());
  M back;
  Error err = back.Unmarshal(*encoded);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(hex(back.Marshal().value()), hex(*encoded));
  if (equalBack) {
    EXPECT_TRUE(back == message);
  }
}

}  // namespace korvand::protocodec::testing
