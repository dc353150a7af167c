// The integer arithmetic and comparisons that evaluation and constant
// folding share. Signed arithmetic goes through unsigned operations so that
// it wraps modulo 2^64 without signed overflow; divisions test their zero
// divisor, and the one quotient that overflows, before dividing.
#pragma once

#include <cstdint>

#include "korvanql/token.h"

namespace korvand::korvanql {

inline bool isComparison(Token op) {
  return op == Token::EQ || op == Token::NEQ || op == Token::LT || op == Token::LTE || op == Token::GT ||
         op == Token::GTE;
}

// `op` must be a comparison.
template <typename T>
bool compare(Token op, T a, T b) {
  switch (op) {
    case Token::EQ: return a == b;
    case Token::NEQ: return a != b;
    case Token::LT: return a < b;
    case Token::LTE: return a <= b;
    case Token::GT: return a > b;
    default: return a >= b;
  }
}

// The same 64 bits read the other way (two's complement).
inline uint64_t bitsOf(int64_t v) { return static_cast<uint64_t>(v); }
inline int64_t signedOf(uint64_t v) { return static_cast<int64_t>(v); }

inline int64_t wrappingAdd(int64_t a, int64_t b) { return signedOf(bitsOf(a) + bitsOf(b)); }
inline int64_t wrappingSub(int64_t a, int64_t b) { return signedOf(bitsOf(a) - bitsOf(b)); }
inline int64_t wrappingMul(int64_t a, int64_t b) { return signedOf(bitsOf(a) * bitsOf(b)); }

// 0 for a zero divisor; INT64_MIN / -1 stays INT64_MIN.
inline int64_t wrappingDiv(int64_t a, int64_t b) {
  if (b == 0) return 0;
  if (b == -1) return signedOf(0 - bitsOf(a));
  return a / b;
}

// 0 for a zero divisor and for -1; the sign of the dividend otherwise.
inline int64_t wrappingMod(int64_t a, int64_t b) { return b == 0 || b == -1 ? 0 : a % b; }

}  // namespace korvand::korvanql
