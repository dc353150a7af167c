// Population counts over word arrays, the hot loop of every bitmap container
// operation. The processor's 512-bit vector count or its POPCNT instruction
// is used when the CPU has it (checked once at start-up: the distribution
// baseline enables neither); otherwise a portable count gives the same
// answers.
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

// Whether the processor has 256-bit integer vectors (checked once).
bool haveWideWords();
// Whether it has the 512-bit vector instructions on 16-bit lanes, their
// compress among them (checked once).
bool haveWideLanes16();

// Total set bits of s.
uint64_t popcntSlice(std::span<const uint64_t> s);
// Set bits of s[i] AND NOT m[i], AND, OR and XOR, summed over i < size(s);
// m must hold at least as many words as s.
uint64_t popcntMaskSlice(std::span<const uint64_t> s, std::span<const uint64_t> m);
uint64_t popcntAndSlice(std::span<const uint64_t> s, std::span<const uint64_t> m);
uint64_t popcntOrSlice(std::span<const uint64_t> s, std::span<const uint64_t> m);
uint64_t popcntXorSlice(std::span<const uint64_t> s, std::span<const uint64_t> m);

// The two implementations behind the functions above, for tests that compare
// them. `hasHardwarePopcount` says whether the hardware one may run here.
// `hasVectorPopcount` says whether the 512-bit vector count may run here;
// where it may, it counts the lists and the word instruction their tails.
namespace popcount_detail {
bool hasHardwarePopcount();
bool hasVectorPopcount();
enum class op { count, mask, andOp, orOp, xorOp };
uint64_t portable(op o, std::span<const uint64_t> s, std::span<const uint64_t> m);
uint64_t hardware(op o, std::span<const uint64_t> s, std::span<const uint64_t> m);
uint64_t vector(op o, std::span<const uint64_t> s, std::span<const uint64_t> m);
}  // namespace popcount_detail

}  // namespace korvand::roaring
