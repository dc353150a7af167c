/*
 * Checks the encoder and decoder against fixed pairs, the decoder's refusals with the byte offset
 * each one reports, and random data through both directions.
 */
#include <random>

#include <gtest/gtest.h>

#include "pkg/jsonio/base64.h"

namespace korvand::jsonio {
namespace {

TEST(Base64, StandardVectors) {
  // The lengths cover remainders of zero, one and two bytes, and the last pair reaches the two
  // symbols at the end of the alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(encodeBase64(plain), encoded);
    EXPECT_EQ(decodeBase64(encoded), plain) << encoded;
  }
}

TEST(Base64, DecodeRefusesMalformedText) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},      // missing padding
      {"Zm9vY", "illegal base64 data at input byte 4"},   // dangling sextet
      {"Z===", "illegal base64 data at input byte 1"},    // padding too early
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // text after padding
      {"Zm9v!A==", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},    // URL alphabet is not standard
      {"Zg=a", "illegal base64 data at input byte 3"},
  };
  for (const auto& [text, error] : cases) {
    auto r = decodeBase64(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().str(), error) << text;
  }
  // Line breaks between groups are skipped, not refused.
  EXPECT_EQ(decodeBase64("Zm9v\r\nYmFy"), "foobar");
}

TEST(Base64, RoundTripFuzz) {
  // The fixed seed gives the same strings on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 63, so empty input and each remainder can occur.
    std::string data(rng() % 64, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const std::string encoded = encodeBase64(data);
    ASSERT_EQ(encoded.size() % 4, 0u);
    ASSERT_EQ(decodeBase64(encoded), data);
  }
}

}  // namespace
}  // namespace korvand::jsonio
