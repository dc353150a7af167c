// Little-endian fixed-width integers for the Raft files and messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvand::meta::consensus {

inline void appendLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

inline uint64_t loadLE(const char* in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  return v;
}

// Reads fields off the front of a byte string; once a read runs past the
// end, `ok` turns false and every later read yields zero or nothing.
struct LEReader {
  std::string_view in;
  bool ok = true;
  uint64_t u(int bytes) {
    if (in.size() < static_cast<size_t>(bytes)) {
      ok = false;
      return 0;
    }
    uint64_t v = loadLE(in.data(), bytes);
    in.remove_prefix(bytes);
    return v;
  }
  std::string_view take(uint64_t n) {
    if (in.size() < n) {
      ok = false;
      return {};
    }
    auto s = in.substr(0, n);
    in.remove_prefix(n);
    return s;
  }
};

}  // namespace korvand::meta::consensus
