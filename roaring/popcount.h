// Population counts over word arrays, the hot loop of every bitmap container
// operation. The processor's 512-bit vector count (level avx512) or its
// POPCNT instruction (level sse42) is used at the levels that have them:
// the distribution baseline enables neither. Below them a portable count
// gives the same answers.
#pragma once

#include <cstdint>
#include <span>

// Marks a function with single-word counts in its hot loop: it is built
// twice, with the POPCNT instruction and without, and the loader picks the
// build the processor runs, so the baseline stays as it is.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define KORVAND_POPCNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define KORVAND_POPCNT_CLONES
#endif

namespace korvand::roaring {

// Total set bits of s.
uint64_t popcntSlice(std::span<const uint64_t> s);
// Set bits of s[i] AND NOT m[i], AND, OR and XOR, summed over i < size(s);
// m must hold at least as many words as s.
uint64_t popcntMaskSlice(std::span<const uint64_t> s, std::span<const uint64_t> m);
uint64_t popcntAndSlice(std::span<const uint64_t> s, std::span<const uint64_t> m);
uint64_t popcntOrSlice(std::span<const uint64_t> s, std::span<const uint64_t> m);
uint64_t popcntXorSlice(std::span<const uint64_t> s, std::span<const uint64_t> m);

// The implementations behind the functions above, for tests that compare
// them: `hardware` may run at level sse42 and above, `vector` at avx512,
// where it counts the lists and the word instruction their tails.
namespace popcount_detail {
enum class op { count, mask, andOp, orOp, xorOp };
uint64_t portable(op o, std::span<const uint64_t> s, std::span<const uint64_t> m);
uint64_t hardware(op o, std::span<const uint64_t> s, std::span<const uint64_t> m);
uint64_t vector(op o, std::span<const uint64_t> s, std::span<const uint64_t> m);
}  // namespace popcount_detail

}  // namespace korvand::roaring
