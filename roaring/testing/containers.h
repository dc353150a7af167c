// Test helpers of the bitmap package: containers of a chosen kind built from
// a model set, their values read back, and random model sets whose sizes
// cross the array limit and the full chunk.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "pkg/strconv/hex.h"
#include "roaring/kinds.h"
#include "roaring/popcount.h"

namespace korvand::roaring::testing {

using Model = std::set<uint16_t>;

// Bytes as lower-case hexadecimal digits, and back.
inline std::string hex(std::string_view bytes) { return strconv::hexEncode(bytes); }

inline std::string unhex(std::string_view text) {
  auto bytes = strconv::hexDecode(text);
  EXPECT_TRUE(bytes) << "not hexadecimal: " << text;
  return bytes.value_or("");
}

inline Model rangeModel(int first, int endx) {
  Model m;
  for (int v = first; v < endx; ++v) m.insert(static_cast<uint16_t>(v));
  return m;
}

inline boost::intrusive_ptr<arrayContainer> makeArray(const Model& m) {
  return new arrayContainer(std::vector<uint16_t>(m.begin(), m.end()));
}

inline boost::intrusive_ptr<bitmapContainer> makeBitmap(const Model& m) {
  boost::intrusive_ptr<bitmapContainer> bc(new bitmapContainer);
  for (uint16_t v : m) bc->iadd(v);
  return bc;
}

inline boost::intrusive_ptr<runContainer16> makeRun(const Model& m) {
  return newRunContainer16FromBitmapContainer(*makeBitmap(m));
}

inline ContainerPtr make(contype kind, const Model& m) {
  switch (kind) {
    case contype::array:
      return makeArray(m);
    case contype::bitmap:
      return makeBitmap(m);
    case contype::run:
      return makeRun(m);
  }
  return nullptr;
}

inline std::vector<uint16_t> valuesOf(const container& c) {
  std::vector<uint16_t> out;
  auto it = c.getShortIterator();
  while (it->hasNext()) out.push_back(it->next());
  return out;
}

inline std::vector<uint16_t> valuesOf(const Model& m) { return {m.begin(), m.end()}; }

inline const char* kindName(contype k) {
  switch (k) {
    case contype::array:
      return "array";
    case contype::bitmap:
      return "bitmap";
    case contype::run:
      return "run";
  }
  return "?";
}

// The internal consistency of each kind: sorted distinct array values within
// the limit, a bitmap count that matches its bits, ordered disjoint runs.
inline void expectWellFormed(const container& c) {
  switch (c.containerType()) {
    case contype::array: {
      const auto& v = asArray(c).content;
      EXPECT_LE(v.size(), static_cast<size_t>(arrayDefaultMaxSize));
      for (size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]);
      break;
    }
    case contype::bitmap: {
      const auto& b = asBitmap(c);
      EXPECT_EQ(b.cardinality, static_cast<int>(popcntSlice(b.words())));
      break;
    }
    case contype::run: {
      const auto& iv = asRun(c).iv;
      for (size_t i = 1; i < iv.size(); ++i) ASSERT_LT(iv[i - 1].last(), iv[i].start);
      for (const auto& r : iv) ASSERT_LE(r.last(), 0xffff);
      break;
    }
  }
}

inline void expectHolds(const container& c, const Model& m) {
  expectWellFormed(c);
  EXPECT_EQ(c.getCardinality(), static_cast<int>(m.size())) << kindName(c.containerType());
  EXPECT_EQ(valuesOf(c), valuesOf(m)) << kindName(c.containerType());
}

// The repair that ends a many-way union: count an uncounted bitmap and put it
// in the kind its count calls for.
inline ContainerPtr repaired(ContainerPtr c) {
  if (c->containerType() == contype::bitmap && c->getCardinality() < 0) {
    auto& b = static_cast<bitmapContainer&>(*c);
    b.computeCardinality();
    if (b.cardinality <= arrayDefaultMaxSize) return b.toArrayContainer();
    if (b.cardinality == maxCapacity) return fullRunContainer();
  }
  return c;
}

// Random sets of the shapes that matter: sparse, around the array limit,
// mid-sized, dense, full, and runs.
class ModelSource {
 public:
  explicit ModelSource(uint32_t seed) : rng(seed) {}

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  Model distinct(int count) {
    Model m;
    while (static_cast<int>(m.size()) < count) m.insert(static_cast<uint16_t>(below(maxCapacity)));
    return m;
  }

  Model next() {
    switch (below(8)) {
      case 0:
        return distinct(1 + below(200));
      case 1:
        return distinct(4094 + below(5));
      case 2:
        return distinct(5000 + below(15000));
      case 3: {
        Model m = rangeModel(0, maxCapacity);
        for (int k = below(4); k > 0; --k) m.erase(static_cast<uint16_t>(below(maxCapacity)));
        return m;
      }
      case 4:
        return rangeModel(0, maxCapacity);
      case 5: {
        Model m;
        for (int k = 1 + below(20); k > 0; --k) {
          int first = below(maxCapacity);
          int length = 1 + below(3000);
          for (int v = first; v < std::min(first + length, maxCapacity); ++v) m.insert(static_cast<uint16_t>(v));
        }
        return m;
      }
      case 6:
        return rangeModel(4096 - below(3), 8193 + below(3));
      default:
        return distinct(below(4));
    }
  }

  // A kind that may hold m in a bitmap: array or run up to 4096 values,
  // bitmap or run above.
  contype kindFor(const Model& m, const std::vector<contype>& kinds) {
    std::vector<contype> allowed;
    for (contype k : kinds) {
      if (k == contype::run || (k == contype::array) == (m.size() <= arrayDefaultMaxSize)) allowed.push_back(k);
    }
    if (allowed.empty()) allowed.push_back(m.size() <= arrayDefaultMaxSize ? contype::array : contype::bitmap);
    return allowed[below(static_cast<int>(allowed.size()))];
  }

  std::mt19937 rng;
};

// Tables of result kinds: receiver, operation, operand and the kind of the
// result, whether it is the receiver itself, and whether its count is left
// unknown.
enum class Op { Or, Ior, LazyOr, LazyIor, And, Iand, Xor, AndNot, IandNot };
enum class Self { any, same, other };

struct KindCase {
  const char* name;
  contype rk;
  Model r;
  Op op;
  contype ok;
  Model o;
  contype want;
  Self self;
  bool uncounted;
};

inline ContainerPtr apply(Op op, ContainerPtr r, const container& o) {
  switch (op) {
    case Op::Or:
      return r->or_(o);
    case Op::Ior:
      return r->ior(o);
    case Op::LazyOr:
      return r->lazyOR(o);
    case Op::LazyIor:
      return r->lazyIOR(o);
    case Op::And:
      return r->and_(o);
    case Op::Iand:
      return r->iand(o);
    case Op::Xor:
      return r->xor_(o);
    case Op::AndNot:
      return r->andNot(o);
    case Op::IandNot:
      return r->iandNot(o);
  }
  return nullptr;
}

inline void expectKinds(const std::vector<KindCase>& cases) {
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerPtr r = make(c.rk, c.r), o = make(c.ok, c.o);
    ContainerPtr result = apply(c.op, r, *o);
    EXPECT_EQ(result->containerType(), c.want);
    if (c.self == Self::same) {
      EXPECT_EQ(result, r);
    } else if (c.self == Self::other) {
      EXPECT_NE(result, r);
    }
    EXPECT_EQ(result->getCardinality() == -1, c.uncounted);
  }
}

}  // namespace korvand::roaring::testing
