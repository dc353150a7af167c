/*
 * Settles once which level of vector code the process runs at. The processor is probed for its
 * highest level, the environment may name another, and the lower of the two becomes the active
 * one. Each of these results sits in a function-local static, so concurrent first calls wait for a
 * single initialisation and later changes to the environment go unseen.
 */
#include "pkg/cpu/cpu.h"

#include <cstdio>
#include <cstdlib>

namespace korvand::cpu {

namespace {

// Indexed by the numeric value of Level, so the order must match the enum.
constexpr std::string_view names[] = {"portable", "sse42", "avx2", "avx512"};

Level detect() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  // (__builtin_cpu_supports takes only a literal, so each is named here.)
  if (!(__builtin_cpu_supports("popcnt") && __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.2") &&
        __builtin_cpu_supports("pclmul"))) {
    return Level::portable;
  }
  if (!__builtin_cpu_supports("avx2")) return Level::sse42;
  // A level needs its whole set: a processor with avx512f but without avx512vbmi2 gets avx2.
  if (!(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
        __builtin_cpu_supports("avx512vpopcntdq") && __builtin_cpu_supports("vpclmulqdq"))) {
    return Level::avx2;
  }
  return Level::avx512;
#else
  return Level::portable;
#endif
}

}  // namespace

std::string_view levelName(Level l) { return names[static_cast<int>(l)]; }

std::optional<Level> parseLevel(std::string_view name) {
  for (Level l : allLevels) {
    if (levelName(l) == name) return l;
  }
  return std::nullopt;
}

Level detectedLevel() {
  static const Level detected = detect();
  return detected;
}

std::optional<Level> requestedLevel() {
  static const std::optional<Level> requested = []() -> std::optional<Level> {
    const char* value = std::getenv("KORVAND_CPU_LEVEL");
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::optional<Level> l = parseLevel(value);
    if (!l) {
      std::fprintf(stderr, "KORVAND_CPU_LEVEL=%s is not a level (portable, sse42, avx2 or avx512)\n", value);
      std::abort();
    }
    return l;
  }();
  return requested;
}

Level level() {
  static const Level active = [] {
    Level l = detectedLevel();
    // A request for avx512 on an avx2 machine leaves avx2 in force.
    if (std::optional<Level> r = requestedLevel(); r && *r < l) l = *r;
    return l;
  }();
  return active;
}

}  // namespace korvand::cpu
