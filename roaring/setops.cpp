// Operations between bitmaps: the walks over two sorted key lists that
// combine the containers of equal keys.
#include <algorithm>

#include "roaring/kinds.h"
#include "roaring/roaring.h"

namespace korvand::roaring {

namespace {
inline bool empty(const ContainerPtr& c) { return c->getCardinality() == 0; }

// Room for the n entries a new result can hold at most, so that its arrays
// are not moved while it grows.
inline void reserveEntries(roaringArray& a, int n) {
  a.keys.reserve(n);
  a.containers.reserve(n);
  a.needCopyOnWrite.reserve(n);
}

// Keeps a non-empty result of the in-place walks in slot k, with key and a
// clear mark; a result that is the container the slot already holds (taken
// writable, so unmarked) needs no store.
inline void keepResult(roaringArray& a, int& k, int p, uint16_t key, ContainerPtr result) {
  if (empty(result)) return;
  if (k != p || result != a.getContainerAtIndex(k)) a.replaceKeyAndContainerAtIndex(k, key, std::move(result), false);
  ++k;
}
}  // namespace

void Bitmap::And(Bitmap& other) {
  auto& a = highlowcontainer;
  const auto& b = other.highlowcontainer;
  int p1 = 0, p2 = 0, k = 0;
  int n1 = a.size(), n2 = b.size();
  while (p1 < n1 && p2 < n2) {
    uint16_t s1 = a.getKeyAtIndex(p1), s2 = b.getKeyAtIndex(p2);
    if (s1 == s2) {
      keepResult(a, k, p1, s1, a.getWritableContainerAtIndex(p1)->iand(*b.getContainerAtIndex(p2)));
      ++p1;
      ++p2;
    } else if (s1 < s2) {
      p1 = a.advanceUntil(s2, p1);
    } else {
      p2 = b.advanceUntil(s1, p2);
    }
  }
  a.resize(k);
}

Bitmap And(Bitmap& x1, Bitmap& x2) {
  Bitmap answer;
  const auto& a = x1.highlowcontainer;
  const auto& b = x2.highlowcontainer;
  reserveEntries(answer.highlowcontainer, std::min(a.size(), b.size()));
  int p1 = 0, p2 = 0;
  while (p1 < a.size() && p2 < b.size()) {
    uint16_t s1 = a.getKeyAtIndex(p1), s2 = b.getKeyAtIndex(p2);
    if (s1 == s2) {
      ContainerPtr result = a.getContainerAtIndex(p1)->and_(*b.getContainerAtIndex(p2));
      if (!empty(result)) answer.highlowcontainer.appendContainer(s1, std::move(result), false);
      ++p1;
      ++p2;
    } else if (s1 < s2) {
      p1 = a.advanceUntil(s2, p1);
    } else {
      p2 = b.advanceUntil(s1, p2);
    }
  }
  return answer;
}

void Bitmap::AndNot(Bitmap& other) {
  auto& a = highlowcontainer;
  const auto& b = other.highlowcontainer;
  int p1 = 0, p2 = 0, k = 0;
  int n1 = a.size(), n2 = b.size();
  if (n2 == 0) return;
  while (p1 < n1 && p2 < n2) {
    uint16_t s1 = a.getKeyAtIndex(p1), s2 = b.getKeyAtIndex(p2);
    if (s1 == s2) {
      keepResult(a, k, p1, s1, a.getWritableContainerAtIndex(p1)->iandNot(*b.getContainerAtIndex(p2)));
      ++p1;
      ++p2;
    } else if (s1 < s2) {
      if (p1 != k) a.replaceKeyAndContainerAtIndex(k, s1, a.getContainerAtIndex(p1), a.needsCopyOnWrite(p1));
      ++k;
      ++p1;
    } else {
      p2 = b.advanceUntil(s1, p2);
    }
  }
  for (; p1 < n1; ++p1, ++k) {
    if (p1 != k) {
      a.replaceKeyAndContainerAtIndex(k, a.getKeyAtIndex(p1), a.getContainerAtIndex(p1), a.needsCopyOnWrite(p1));
    }
  }
  a.resize(k);
}

Bitmap AndNot(Bitmap& x1, Bitmap& x2) {
  Bitmap answer;
  auto& a = x1.highlowcontainer;
  const auto& b = x2.highlowcontainer;
  reserveEntries(answer.highlowcontainer, a.size());
  int p1 = 0, p2 = 0;
  while (p1 < a.size() && p2 < b.size()) {
    uint16_t s1 = a.getKeyAtIndex(p1), s2 = b.getKeyAtIndex(p2);
    if (s1 == s2) {
      ContainerPtr result = a.getContainerAtIndex(p1)->andNot(*b.getContainerAtIndex(p2));
      if (!empty(result)) answer.highlowcontainer.appendContainer(s1, std::move(result), false);
      ++p1;
      ++p2;
    } else if (s1 < s2) {
      answer.highlowcontainer.appendCopy(a, p1);
      ++p1;
    } else {
      p2 = b.advanceUntil(s1, p2);
    }
  }
  if (p2 == b.size()) answer.highlowcontainer.appendCopyMany(a, p1, a.size());
  return answer;
}

namespace {
// The walk of the in-place unions: keys only the other has get a copy of its
// container; equal keys get combine(receiver's slot index, other's container).
template <class Combine>
void unionInPlace(roaringArray& a, roaringArray& b, Combine combine) {
  int p1 = 0, p2 = 0;
  while (p1 < a.size() && p2 < b.size()) {
    uint16_t s1 = a.getKeyAtIndex(p1), s2 = b.getKeyAtIndex(p2);
    if (s1 < s2) {
      ++p1;
    } else if (s1 > s2) {
      a.insertNewKeyValueAt(p1, s2, b.getContainerAtIndex(p2)->clone());
      ++p1;
      ++p2;
    } else {
      // A combination that answers with the container the slot holds leaves
      // the slot as it is: one taken writable has its mark clear already,
      // and a full run that the lazy union uses unchanged may be shared with
      // another bitmap, so its mark must stay.
      ContainerPtr result = combine(p1, *b.getContainerAtIndex(p2));
      if (result != a.getContainerAtIndex(p1)) a.replaceKeyAndContainerAtIndex(p1, s1, std::move(result), false);
      ++p1;
      ++p2;
    }
  }
  if (p1 == a.size()) a.appendCopyMany(b, p2, b.size());
}
}  // namespace

void Bitmap::Or(Bitmap& other) {
  auto& a = highlowcontainer;
  unionInPlace(a, other.highlowcontainer,
               [&](int i, const container& operand) { return a.getWritableContainerAtIndex(i)->ior(operand); });
}

void Bitmap::Xor(Bitmap& other) {
  if (&other == this) {
    // The walk below removes entries from the array it also reads as the
    // argument; a set minus itself is simply empty.
    highlowcontainer.resize(0);
    return;
  }
  auto& a = highlowcontainer;
  auto& b = other.highlowcontainer;
  int p1 = 0, p2 = 0;
  while (p1 < a.size() && p2 < b.size()) {
    uint16_t s1 = a.getKeyAtIndex(p1), s2 = b.getKeyAtIndex(p2);
    if (s1 < s2) {
      p1 = a.advanceUntil(s2, p1);
    } else if (s1 > s2) {
      a.insertNewKeyValueAt(p1, s2, b.getContainerAtIndex(p2)->clone());
      ++p1;
      ++p2;
    } else {
      ContainerPtr result = a.getContainerAtIndex(p1)->xor_(*b.getContainerAtIndex(p2));
      if (!empty(result)) {
        a.setContainerAtIndex(p1, std::move(result));
        ++p1;
      } else {
        a.removeAtIndex(p1);
      }
      ++p2;
    }
  }
  if (p1 == a.size()) a.appendCopyMany(b, p2, b.size());
}

namespace {
// The intersection walk of the counting forms; visit(c1, c2) returns true to
// stop early.
template <class Visit>
void commonKeys(const roaringArray& a, const roaringArray& b, Visit visit) {
  int p1 = 0, p2 = 0;
  while (p1 < a.size() && p2 < b.size()) {
    uint16_t s1 = a.getKeyAtIndex(p1), s2 = b.getKeyAtIndex(p2);
    if (s1 == s2) {
      if (visit(*a.getContainerAtIndex(p1).get(), *b.getContainerAtIndex(p2).get())) return;
      ++p1;
      ++p2;
    } else if (s1 < s2) {
      p1 = a.advanceUntil(s2, p1);
    } else {
      p2 = b.advanceUntil(s1, p2);
    }
  }
}
}  // namespace

uint64_t Bitmap::AndCardinality(const Bitmap& other) const {
  uint64_t answer = 0;
  commonKeys(highlowcontainer, other.highlowcontainer, [&](const container& c1, const container& c2) {
    answer += static_cast<uint64_t>(c1.andCardinality(c2));
    return false;
  });
  return answer;
}

bool Bitmap::Intersects(const Bitmap& other) const {
  bool answer = false;
  commonKeys(highlowcontainer, other.highlowcontainer, [&](const container& c1, const container& c2) {
    // Two bitmaps answer without a virtual call: their test mostly ends at
    // the first words, and costs little more than the call.
    if (c1.containerType() == contype::bitmap && c2.containerType() == contype::bitmap) {
      answer = asBitmap(c1).intersectsBitmap(asBitmap(c2));
    } else {
      answer = c1.intersects(c2);
    }
    return answer;
  });
  return answer;
}

uint64_t Bitmap::OrCardinality(const Bitmap& other) const {
  const auto& a = highlowcontainer;
  const auto& b = other.highlowcontainer;
  uint64_t answer = 0;
  int p1 = 0, p2 = 0;
  while (p1 < a.size() && p2 < b.size()) {
    uint16_t s1 = a.getKeyAtIndex(p1), s2 = b.getKeyAtIndex(p2);
    if (s1 < s2) {
      answer += static_cast<uint64_t>(a.getContainerAtIndex(p1++)->getCardinality());
    } else if (s1 > s2) {
      answer += static_cast<uint64_t>(b.getContainerAtIndex(p2++)->getCardinality());
    } else {
      answer += static_cast<uint64_t>(a.getContainerAtIndex(p1++)->or_(*b.getContainerAtIndex(p2++))->getCardinality());
    }
  }
  for (; p1 < a.size(); ++p1) answer += static_cast<uint64_t>(a.getContainerAtIndex(p1)->getCardinality());
  for (; p2 < b.size(); ++p2) answer += static_cast<uint64_t>(b.getContainerAtIndex(p2)->getCardinality());
  return answer;
}

namespace {
// The receiver of a lazy union in bitmap form, unless it is the full run.
ContainerPtr lazyReceiver(const ContainerPtr& c) {
  switch (c->containerType()) {
    case contype::array:
      return asArray(*c).toBitmapContainer();
    case contype::run:
      if (c->isFull()) return c;
      return asRun(*c).toBitmapContainer();
    case contype::bitmap:
      return c;
  }
  unsupportedContainer();
}
}  // namespace

Bitmap lazyOR(Bitmap& x1, Bitmap& x2) {
  Bitmap answer;
  auto& a = x1.highlowcontainer;
  auto& b = x2.highlowcontainer;
  auto& out = answer.highlowcontainer;
  int p1 = 0, p2 = 0;
  while (p1 < a.size() && p2 < b.size()) {
    uint16_t s1 = a.getKeyAtIndex(p1), s2 = b.getKeyAtIndex(p2);
    if (s1 < s2) {
      out.appendCopy(a, p1++);
    } else if (s1 > s2) {
      out.appendCopy(b, p2++);
    } else {
      out.appendContainer(s1, lazyReceiver(a.getContainerAtIndex(p1))->lazyOR(*b.getContainerAtIndex(p2)), false);
      ++p1;
      ++p2;
    }
  }
  if (p1 == a.size()) {
    out.appendCopyMany(b, p2, b.size());
  } else if (p2 == b.size()) {
    out.appendCopyMany(a, p1, a.size());
  }
  return answer;
}

Bitmap& Bitmap::lazyOR(Bitmap& other) {
  auto& a = highlowcontainer;
  unionInPlace(a, other.highlowcontainer, [&](int i, const container& operand) {
    const ContainerPtr& current = a.getContainerAtIndex(i);
    ContainerPtr receiver =
        current->containerType() == contype::bitmap ? a.getWritableContainerAtIndex(i) : lazyReceiver(current);
    return receiver->lazyIOR(operand);
  });
  return *this;
}

void Bitmap::repairAfterLazy() {
  auto& ra = highlowcontainer;
  for (int i = 0; i < ra.size(); ++i) {
    const ContainerPtr& c = ra.getContainerAtIndex(i);
    if (c->containerType() != contype::bitmap || c->getCardinality() != -1) continue;
    ContainerPtr writable = ra.getWritableContainerAtIndex(i);
    auto& bc = static_cast<bitmapContainer&>(*writable);
    bc.computeCardinality();
    if (bc.cardinality <= arrayDefaultMaxSize) {
      ra.setContainerAtIndex(i, bc.toArrayContainer());
    } else if (bc.cardinality == maxCapacity) {
      ra.setContainerAtIndex(i, fullRunContainer());
    }
  }
}

Bitmap FastOr(std::span<Bitmap* const> bitmaps) {
  if (bitmaps.empty()) return Bitmap{};
  if (bitmaps.size() == 1) return bitmaps[0]->Clone();
  Bitmap answer = lazyOR(*bitmaps[0], *bitmaps[1]);
  for (size_t i = 2; i < bitmaps.size(); ++i) answer.lazyOR(*bitmaps[i]);
  answer.repairAfterLazy();
  return answer;
}

}  // namespace korvand::roaring
