// What the processor this program runs on can do beyond the distribution's
// baseline, read once: code built for wider instructions with
// __attribute__((target)) asks here before it runs.
#pragma once

namespace korvand::cpu {

struct Features {
  bool popcnt = false;
  bool ssse3 = false;
  bool sse42 = false;
  bool avx2 = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vl = false;
  bool avx512vbmi = false;
  bool avx512vbmi2 = false;
  bool avx512vpopcntdq = false;
  bool vpclmulqdq = false;
};

// All false on processors other than x86-64.
const Features& features();

}  // namespace korvand::cpu
