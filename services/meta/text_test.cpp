/*
 * Runs validateURL and toLowerUnicode over tables of inputs and expected results. The URL table
 * pairs accepted forms with near misses that each break a rule of the syntax, and refused inputs
 * must also be quoted unchanged in the error. The lower-casing table compares exact UTF-8 bytes,
 * including the replacement of malformed input.
 */
#include "services/meta/text.h"

#include <gtest/gtest.h>

namespace korvand::services::meta {
namespace {

TEST(ValidateURL, AcceptsAndRefuses) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"udp://10.0.0.1:9090", true},
      {"http://host.example:8086", true},
      {"https://host:443/write?db=x#frag", true},
      {"HTTP://host:80", true},
      {"UdP://host:80", true},
      {"udp://:9090", true},
      {"http://[::1]:8086", true},
      {"http://user:pw@host:1", true},
      {"http://h%41st:1", true},
      {"http://host", false},
      {"http://host:", false},
      {"http://[::1]", false},
      {"http://[::1]:", false},
      {"http://[::1", false},
      {"http://[nothex]:1", false},
      {"http://a:b:1", false},
      {"http://host:80a", false},
      {"tcp://host:80", false},
      {"httpx://host:80", false},
      {"host:80", false},
      {"udp:host:80", false},
      {"", false},
      {"http://ho st:1", false},
      {"http://host:1/a b", false},
      {"http://host:1/%zz", false},
      {"1http://host:1", false},
  };
  for (const auto& c : cases) {
    Error err = validateURL(c.url);
    EXPECT_EQ(err.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(err.str(), std::string("invalid subscription URL: ") + c.url);
    }
  }
}

TEST(ToLowerUnicode, SimpleMapping) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Replacement works byte by byte, so the three bytes of an encoded surrogate yield three U+FFFD.
  const Case cases[] = {
      {"SELECT MEAN(Value) INTO x", "select mean(value) into x"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ΑΒΓ ΣΣ", "αβγ σσ"},          // no final-sigma rule in the simple mapping
      {"İ", "i"},                      // simple mapping, not the two-rune full one
      {"ĀĂĄ", "āăą"},                  // alternating upper/lower block
      {"АБВ", "абв"},                  // Cyrillic
      {"Ｚ", "ｚ"},                    // full-width
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // U+10400 DESERET CAPITAL LONG I
      {"ß", "ß"},
      {"\xFF", "\xEF\xBF\xBD"},                  // invalid byte becomes U+FFFD
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  // The input is printed on failure, since all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(toLowerUnicode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvand::services::meta
