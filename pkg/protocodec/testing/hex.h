// Test support: wire bytes written as spaced hexadecimal ("0a 02 68 69"),
// and a check that a record encodes to exact bytes and decodes back.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "pkg/errors/errors.h"
#include "pkg/strconv/hex.h"

namespace korvand::protocodec::testsupport {

inline std::string bytes(std::string_view hex) {
  std::string out;
  int pending = -1;
  for (char c : hex) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) continue;
    if (pending < 0) {
      pending = digit;
    } else {
      out.push_back(static_cast<char>(pending * 16 + digit));
      pending = -1;
    }
  }
  return out;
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

}  // namespace korvand::protocodec::testsupport
