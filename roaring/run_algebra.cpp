// The runs algebra of the run container: union, intersection and
// difference of two run lists, each passing once over both, and their
// counts. Results are written first into scratch and then made at their
// final size in one allocation with their runs.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "pkg/cpu/cpu.h"
#include "roaring/kernels.h"
#include "roaring/kinds.h"

namespace korvand::roaring {

namespace {

using runPtr = boost::intrusive_ptr<runContainer16>;

// The merge walk of a union; emit(run) receives the output runs in order.
// Two runs that overlap or touch start a merged run, which then takes in
// every further run of either side that overlaps or touches it; a run of
// one side that meets none of the other's is passed on as it is.
template <class Emit>
void unionWalk(const runContainer16& a, const runContainer16& b, Emit emit) {
  const interval16* pa = a.iv.data();
  const interval16* pb = b.iv.data();
  const interval16* const ea = pa + a.iv.size();
  const interval16* const eb = pb + b.iv.size();
  while (pa != ea && pb != eb) {
    int as = pa->start, al = pa->last(), bs = pb->start, bl = pb->last();
    if (al + 1 < bs) {
      emit(*pa++);
      continue;
    }
    if (bl + 1 < as) {
      emit(*pb++);
      continue;
    }
    int start = std::min(as, bs), last = std::max(al, bl);
    ++pa;
    ++pb;
    // Runs that end inside the merged run are taken in whole; one that
    // starts at most one past its end extends it.
    for (bool grew = true; grew;) {
      grew = false;
      while (pa != ea && pa->last() <= last) ++pa;
      while (pb != eb && pb->last() <= last) ++pb;
      if (pa != ea && pa->start <= last + 1) {
        last = pa->last();
        ++pa;
        grew = true;
      }
      if (pb != eb && pb->start <= last + 1) {
        last = std::max(last, pb->last());
        ++pb;
        grew = true;
      }
    }
    emit(runOf(start, last));
  }
  for (; pa != ea; ++pa) emit(*pa);
  for (; pb != eb; ++pb) emit(*pb);
}

// The walk of an intersection; emit(run) receives each common run in order:
// the overlap of two runs, after which the run that ends first is left.
// Both lists are passed once, so neither is searched.
template <class Emit>
void intersectWalk(const runContainer16& a, const runContainer16& b, Emit emit) {
  const interval16* ra = a.iv.data();
  const interval16* rb = b.iv.data();
  const interval16* const aEnd = ra + a.iv.size();
  const interval16* const bEnd = rb + b.iv.size();
  while (ra != aEnd && rb != bEnd) {
    int alast = ra->last(), blast = rb->last();
    if (alast < rb->start) {
      ++ra;
    } else if (blast < ra->start) {
      ++rb;
    } else {
      emit(runOf(std::max(ra->start, rb->start), std::min(alast, blast)));
      if (alast < blast) {
        ++ra;
      } else if (blast < alast) {
        ++rb;
      } else {
        ++ra;
        ++rb;
      }
    }
  }
}

// Puts the runs a walk emits into a list sized for the most either walk can
// emit (the two lists' lengths together), keeping their count.
struct RunSink {
  interval16* next;
  int64_t* count;
  void operator()(const interval16& r) {
    *next++ = r;
    *count += r.runlen();
  }
};

// The runs of a minus b, written from out on; returns their end.
interval16* differenceRuns(const runContainer16& a, const runContainer16& b, interval16* out, int64_t& count) {
  const auto& iv = a.iv;
  // Every run put out here starts at or before its last value.
  auto put = [&](int start, int last) {
    *out++ = runOf(start, last);
    count += last - start + 1;
  };
  size_t na = iv.size(), nb = b.iv.size(), ia = 0, ib = 0;
  int as = iv[0].start, al = iv[0].last(), bs = b.iv[0].start, bl = b.iv[0].last();
  while (ia < na && ib < nb) {
    if (al < bs) {
      put(as, al);
      if (++ia < na) as = iv[ia].start, al = iv[ia].last();
    } else if (bl < as) {
      if (++ib < nb) bs = b.iv[ib].start, bl = b.iv[ib].last();
    } else {
      if (as < bs) put(as, bs - 1);
      if (al > bl) {
        as = bl + 1;
      } else if (++ia < na) {
        as = iv[ia].start, al = iv[ia].last();
      }
    }
  }
  if (ia < na) {
    put(as, al);
    for (++ia; ia < na; ++ia) put(iv[ia].start, iv[ia].last());
  }
  return out;
}

// Scratch for the runs of one result, of which a walk writes at most `most`:
// on the stack when they are few (the usual case), so that the result can
// then be made at its final size in one allocation with its runs. Left
// uninitialised, as the walk writes every run that is read back.
class scratchRuns {
 public:
  explicit scratchRuns(size_t most) {
    if (most > onStack) {
      heap.resize(most);
      at = heap.data();
    }
  }
  interval16* data() { return at; }

 private:
  static constexpr size_t onStack = 512;
  alignas(interval16) unsigned char local[onStack * sizeof(interval16)];
  std::vector<interval16> heap;
  interval16* at = reinterpret_cast<interval16*>(local);
};

// A new container of the n runs at runs, with their count.
runPtr containerOfRuns(const interval16* runs, size_t n, int64_t count) {
  runPtr made = newRunContainer16Unfilled(n, count);
  std::copy_n(runs, n, made->iv.ownedData());
  return made;
}

// The result of a walk over a and b as a new container.
template <typename Walk>
runPtr walkResult(const runContainer16& a, const runContainer16& b, Walk walk) {
  scratchRuns out(a.iv.size() + b.iv.size());
  int64_t count = 0;
  RunSink sink{out.data(), &count};
  walk(a, b, sink);
  return containerOfRuns(out.data(), static_cast<size_t>(sink.next - out.data()), count);
}

}  // namespace

// Runs of both lists taken in the order of their starts, each fused into
// the one before it when they overlap or touch.
std::vector<interval16> runContainer16::maximalUnionRuns(const runContainer16& b, int64_t& count) const {
  const interval16* pa = iv.data();
  const interval16* pb = b.iv.data();
  const interval16* const ea = pa + iv.size();
  const interval16* const eb = pb + b.iv.size();
  count = 0;
  if (pa == ea && pb == eb) return {};
  scratchRuns out(iv.size() + b.iv.size());
  interval16* next = out.data();
  auto take = [&] { return pb == eb || (pa != ea && pa->start <= pb->start) ? *pa++ : *pb++; };
  interval16 first = take();
  int start = first.start, last = first.last();
  while (pa != ea || pb != eb) {
    interval16 r = take();
    if (r.start <= last + 1) {
      last = std::max(last, r.last());
      continue;
    }
    *next++ = runOf(start, last);
    count += last - start + 1;
    start = r.start;
    last = r.last();
  }
  *next++ = runOf(start, last);
  count += last - start + 1;
  return std::vector<interval16>(out.data(), next);
}

// The count is known from the walk, so it is kept rather than counted again.
runPtr runContainer16::union_(const runContainer16& b) const { return walkResult(*this, b, unionWalk<RunSink&>); }

uint64_t runContainer16::unionCardinality(const runContainer16& b) const {
  uint64_t answer = 0;
  unionWalk(*this, b, [&](const interval16& r) { answer += static_cast<uint64_t>(r.runlen()); });
  return answer;
}

namespace {
// The runs common to a and b, written into out, which has room for their
// two lengths and sixteen more; returns their end and sets their count.
interval16* intersectionRuns(const runContainer16& a, const runContainer16& b, interval16* out, int64_t& count) {
#if defined(__x86_64__)
  if (cpu::atLeast(cpu::Level::avx512)) return intersectRunsWide(a, b, out, count);
#endif
  count = 0;
  RunSink sink{out, &count};
  intersectWalk<RunSink&>(a, b, sink);
  return sink.next;
}

// Room for an intersection of a and b: the most runs it can have and the
// whole vector that the wide walk may store past them.
size_t intersectionRoom(const runContainer16& a, const runContainer16& b) { return a.iv.size() + b.iv.size() + 16; }
}  // namespace

runPtr runContainer16::intersect(const runContainer16& b) const {
  scratchRuns out(intersectionRoom(*this, b));
  int64_t count = 0;
  interval16* end = intersectionRuns(*this, b, out.data(), count);
  return containerOfRuns(out.data(), static_cast<size_t>(end - out.data()), count);
}

int64_t runContainer16::intersectCardinality(const runContainer16& b) const {
#if defined(__x86_64__)
  if (cpu::atLeast(cpu::Level::avx512)) return intersectCardinalityWide(*this, b);
#endif
  int64_t answer = 0;
  intersectWalk(*this, b, [&](const interval16& r) { answer += r.runlen(); });
  return answer;
}

void runContainer16::inplaceIntersect(const runContainer16& b) {
  scratchRuns out(intersectionRoom(*this, b));
  int64_t count = 0;
  interval16* end = intersectionRuns(*this, b, out.data(), count);
  // The walk reads the receiver's runs while it writes, so the runs are
  // copied back only once it is done: into the storage the receiver has
  // when they fit there.
  size_t n = static_cast<size_t>(end - out.data());
  if (!iv.isView() && n <= iv.capacity()) {
    if (n <= iv.size()) {
      iv.shrinkTo(n);
    } else {
      iv.resize(n);
    }
    std::copy_n(out.data(), n, iv.ownedData());
  } else {
    iv = std::vector<interval16>(out.data(), end);
  }
  card.store(count, std::memory_order_relaxed);
}

// Each run of b splits at most one run in two.
runPtr runContainer16::AndNotRunContainer16(const runContainer16& b) const {
  if (b.iv.empty() || iv.empty()) return runPtr(const_cast<runContainer16*>(this));
  scratchRuns out(iv.size() + b.iv.size());
  int64_t count = 0;
  interval16* end = differenceRuns(*this, b, out.data(), count);
  return containerOfRuns(out.data(), static_cast<size_t>(end - out.data()), count);
}

}  // namespace korvand::roaring
