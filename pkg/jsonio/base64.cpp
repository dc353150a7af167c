/*
 * Converts between bytes and padded base64 text, three bytes to four characters. Both directions
 * append to a caller's string, and the functions that return a string wrap the appending ones. The
 * encoder sizes its output first and writes through a pointer; the decoder gathers six bits per
 * character into a group, emits three bytes when it fills, and stops at the first character that
 * does not fit.
 */
#include "pkg/jsonio/base64.h"

#include <array>

namespace korvand::jsonio {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  // Marks bytes outside the alphabet, among them "=" and line breaks, which the decoder handles
  // before the lookup.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr auto kDecode = makeDecodeTable();

}  // namespace

void appendBase64(std::string& out, std::string_view data) {
  const std::size_t start = out.size();
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.resize(start + (data.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // "foo" is 0x666f6f, which splits into 25, 38, 61 and 47: "Zm9v".
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  const std::size_t left = data.size() - i;
  if (left > 0) {
    // Missing bytes count as zero bits: "f" gives 25 and 32, then two "=".
    uint32_t v = uint32_t{in[i]} << 16;
    if (left == 2) v |= uint32_t{in[i + 1]} << 8;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

std::string encodeBase64(std::string_view data) {
  std::string out;
  appendBase64(out, data);
  return out;
}

std::size_t decodedBase64Size(std::string_view text) {
  std::size_t sextets = 0;
  std::size_t padding = 0;
  for (const char c : text) {
    if (c == '=') ++padding;
    if (c != '\r' && c != '\n') ++sextets;
  }
  const std::size_t whole = sextets / 4 * 3;
  // "=" is counted in both sums: "Zg==" gives 3 - 2 = 1. The comparison keeps malformed text such
  // as "====" from wrapping below zero.
  return padding < whole ? whole - padding : 0;
}

Error appendDecodedBase64(std::string& out, std::string_view text) {
  uint32_t group = 0;
  int count = 0;    // sextets in the current group
  int padding = 0;  // "=" seen in the current group
  std::size_t groupStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (count == 0 && padding == 0) groupStart = i;
    if (c == '=') {
      // Padding only in the last two places of a group, and nothing after.
      if (count < 2) return errorf("illegal base64 data at input byte {}", i);
      ++padding;
      if (count + padding == 4) {
        // Two sextets hold 12 bits, of which the low 4 are dropped: "Zg" is 1632, and 1632 >> 4 is
        // 102, "f".
        if (count == 2) out.push_back(static_cast<char>(group >> 4));
        if (count == 3) {
          out.push_back(static_cast<char>(group >> 10));
          out.push_back(static_cast<char>((group >> 2) & 0xFF));
        }
        for (std::size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return errorf("illegal base64 data at input byte {}", j);
        }
        return {};
      }
      continue;
    }
    if (padding > 0) return errorf("illegal base64 data at input byte {}", i);
    const int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return errorf("illegal base64 data at input byte {}", i);
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>((group >> 8) & 0xFF));
      out.push_back(static_cast<char>(group & 0xFF));
      group = 0;
      count = 0;
    }
  }
  // The text ended inside a group, so the error names where that group began.
  if (count != 0 || padding != 0) return errorf("illegal base64 data at input byte {}", groupStart);
  return {};
}

Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  if (Error err = appendDecodedBase64(out, text)) return fail(err);
  return out;
}

}  // namespace korvand::jsonio
