// The processor levels our vector kernels are written for, and the one this
// program runs at. Code built for wider instructions (marked with a level's
// KORVAND_TARGET_* below) runs only where atLeast(its level) holds; below
// every level sits the portable code, which gives the same answers.
//
// The level is the highest the processor and the operating system support,
// unless the environment variable KORVAND_CPU_LEVEL names a lower one: tests
// run once per level that way, so that every kernel is checked on a machine
// that has them all. Both are read once, on first use, from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace korvand::cpu {

// Each level includes the ones before it.
enum class Level {
  portable,  // the distribution's baseline: no instruction beyond it
  sse42,     // POPCNT, SSSE3, SSE4.2 and carry-less multiply
  avx2,      // 256-bit integer vectors
  avx512,    // 512-bit vectors with byte and word lanes, VBMI and VBMI2, vector popcount, VPCLMULQDQ
};

inline constexpr Level allLevels[] = {Level::portable, Level::sse42, Level::avx2, Level::avx512};

// The highest level this processor and its operating system support
// (portable on processors other than x86-64).
Level detectedLevel();

// The level named by KORVAND_CPU_LEVEL, if it is set. A name that is not a
// level stops the program: a mistyped override must not test the wrong code.
std::optional<Level> requestedLevel();

// The level the kernels use: the detected one, lowered to the requested one.
Level level();

inline bool atLeast(Level wanted) { return level() >= wanted; }

std::string_view levelName(Level l);
std::optional<Level> parseLevel(std::string_view name);

}  // namespace korvand::cpu

// The instruction sets of each level, for __attribute__((target)). A
// function marked with one may run only after atLeast(that level).
#if defined(__x86_64__)
#define KORVAND_TARGET_SSE42 __attribute__((target("popcnt,ssse3,sse4.2,pclmul")))
#define KORVAND_TARGET_AVX2 __attribute__((target("popcnt,ssse3,sse4.2,pclmul,avx2")))
#define KORVAND_TARGET_AVX512                                                                    \
  __attribute__((                                                                                \
      target("popcnt,ssse3,sse4.2,pclmul,avx2,avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2," \
             "avx512vpopcntdq,vpclmulqdq")))
#endif
