#include "pkg/cpu/cpu.h"

namespace korvand::cpu {

const Features& features() {
  static const Features f = [] {
    Features r;
#if defined(__x86_64__)
    __builtin_cpu_init();
    r.popcnt = __builtin_cpu_supports("popcnt");
    r.ssse3 = __builtin_cpu_supports("ssse3");
    r.sse42 = __builtin_cpu_supports("sse4.2");
    r.avx2 = __builtin_cpu_supports("avx2");
    r.avx512f = __builtin_cpu_supports("avx512f");
    r.avx512bw = __builtin_cpu_supports("avx512bw");
    r.avx512vl = __builtin_cpu_supports("avx512vl");
    r.avx512vbmi = __builtin_cpu_supports("avx512vbmi");
    r.avx512vbmi2 = __builtin_cpu_supports("avx512vbmi2");
    r.avx512vpopcntdq = __builtin_cpu_supports("avx512vpopcntdq");
    r.vpclmulqdq = __builtin_cpu_supports("vpclmulqdq");
#endif
    return r;
  }();
  return f;
}

}  // namespace korvand::cpu
