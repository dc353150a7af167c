// Model-based tests: random sequences of container operations on every kind,
// checked step by step against std::set<uint16_t>.
#include <algorithm>
#include <iterator>

#include "roaring/testing/containers.h"

namespace korvand::roaring::testing {
namespace {

// The set algorithms read both models in ascending order and insert at the end as a hint, so
// building the result stays linear.
Model unionOf(const Model& a, const Model& b) {
  Model out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}
Model intersectionOf(const Model& a, const Model& b) {
  Model out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}
Model differenceOf(const Model& a, const Model& b) {
  Model out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}
Model xorOf(const Model& a, const Model& b) {
  Model out;
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}
// Works on its own copy over the half-open range [first, endx); the int counter lets endx be 65536
// without wrapping.
Model flipped(Model m, int first, int endx) {
  for (int v = first; v < endx; ++v) {
    auto it = m.find(static_cast<uint16_t>(v));
    if (it != m.end()) {
      m.erase(it);
    } else {
      m.insert(static_cast<uint16_t>(v));
    }
  }
  return m;
}
int runsOf(const Model& m) {
  int runs = 0;
  // Starting at -2 makes a leading 0 open a run; -1 would make it look like a continuation. {0, 1,
  // 5} gives 2.
  int previous = -2;
  for (int v : m) {
    if (v != previous + 1) ++runs;
    previous = v;
  }
  return runs;
}

// A stored container's kind fits its count: arrays hold at most 4096 values,
// bitmaps more.
void expectStoredKind(const container& c) {
  // Run containers pass at any count.
  if (c.containerType() == contype::bitmap) {
    EXPECT_GT(c.getCardinality(), arrayDefaultMaxSize);
  } else if (c.containerType() == contype::array) {
    EXPECT_LE(c.getCardinality(), arrayDefaultMaxSize);
  }
}

// The kind the choice rule picks for a set held in a receiver of kind k.
contype chosenKind(contype k, const Model& m) {
  // A run costs 4 bytes and the header depends on the receiver, so the same set can get different
  // kinds. Twenty consecutive values cost 6 bytes as a run from an array, against 40, but 52 from
  // a run receiver, which therefore becomes an array. A tie goes to run.
  int runSize = 4 * runsOf(m) + (k == contype::run ? 48 : 2);
  int card = static_cast<int>(m.size());
  if (runSize <= std::min(2 * card, bitmapSizeForChoice)) return contype::run;
  return card > arrayDefaultMaxSize ? contype::bitmap : contype::array;
}

int sizeInBytes(contype k, const Model& m) {
  switch (k) {
    case contype::array:
      return 2 * static_cast<int>(m.size());
    case contype::bitmap:
      return 8192;
    case contype::run:
      return 48 + 4 * runsOf(m);
  }
  return -1;
}

// The parameter is the seed. Every random choice of a sequence comes from one ModelSource, so
// adding or removing a draw changes all the steps after it.
class ContainerModel : public ::testing::TestWithParam<uint32_t> {
 protected:
  // Container c and model m live through all the steps and must change together; the operand is
  // new at each step.
  void runSequence(const std::vector<contype>& kinds, int steps) {
    ModelSource source(GetParam());
    Model m = source.next();
    ContainerPtr c = make(source.kindFor(m, kinds), m);
    for (int step = 0; step < steps; ++step) {
      Model om = source.next();
      ContainerPtr o = make(source.kindFor(om, kinds), om);
      // Built before the mutation, so a failure reports the kind and size the receiver had going
      // into the step.
      SCOPED_TRACE(fmt::format("step {}: receiver {} of {}, operand {} of {}", step, kindName(c->containerType()),
                               m.size(), kindName(o->containerType()), om.size()));
      checkQueries(*c, m, *o, om, source);
      mutate(c, m, *o, om, source);
      expectHolds(*c, m);
      expectStoredKind(*c);
      expectHolds(*o, om);  // the operand is never changed
      // A container that has left its model would fail every later step too, so the sequence ends
      // at the first bad one.
      if (HasFatalFailure() || HasFailure()) return;
    }
  }

  // Applies one random operation to both sides. An operation may return another container, so c is
  // replaced by the result each time.
  void mutate(ContainerPtr& c, Model& m, const container& o, const Model& om, ModelSource& source) {
    uint16_t x = static_cast<uint16_t>(source.below(maxCapacity));
    int first = source.below(maxCapacity);
    int endx = first + 1 + source.below(maxCapacity - first);
    // Done after endx is drawn: both changes can only widen the range, so it never becomes empty
    // or reversed.
    if (source.below(8) == 0) first = 0;
    if (source.below(8) == 0) endx = maxCapacity;
    switch (source.below(10)) {
      case 0:
        c = c->iaddReturnMinimized(x);
        m.insert(x);
        break;
      case 1:
        c = c->iremoveReturnMinimized(x);
        m.erase(x);
        break;
      case 2:
        c = c->iaddRange(first, endx);
        m = unionOf(m, rangeModel(first, endx));
        break;
      case 3:
        c = c->iremoveRange(first, endx);
        m = differenceOf(m, rangeModel(first, endx));
        break;
      case 4:
        c = c->inot(first, endx);
        m = flipped(m, first, endx);
        break;
      case 5:
        c = c->ior(o);
        m = unionOf(m, om);
        break;
      case 6:
        c = c->iand(o);
        m = intersectionOf(m, om);
        break;
      case 7:
        c = c->iandNot(o);
        m = differenceOf(m, om);
        break;
      case 8:
        // A lazy union goes through repaired before it becomes the receiver of the next step.
        c = repaired(c->lazyIOR(o));
        m = unionOf(m, om);
        break;
      default:
        // The model stays as it is: a change of kind must keep the values.
        c = c->toEfficientContainer();
        break;
    }
  }

  void checkQueries(const container& c, const Model& m, const container& o, const Model& om, ModelSource& source) {
    expectHolds(*c.and_(o), intersectionOf(m, om));
    expectHolds(*c.or_(o), unionOf(m, om));
    expectHolds(*repaired(c.lazyOR(o)), unionOf(m, om));
    expectHolds(*c.xor_(o), xorOf(m, om));
    expectHolds(*c.andNot(o), differenceOf(m, om));
    EXPECT_EQ(c.andCardinality(o), static_cast<int>(intersectionOf(m, om).size()));
    EXPECT_EQ(c.orCardinality(o), static_cast<int>(unionOf(m, om).size()));
    EXPECT_EQ(c.intersects(o), !intersectionOf(m, om).empty());
    EXPECT_EQ(c.equals(o), m == om);
    // Equality must hold across kinds, so c is compared with its own values built as each kind
    // that can hold them.
    for (contype k : {contype::array, contype::bitmap, contype::run}) {
      if (k == contype::array && m.size() > arrayDefaultMaxSize) continue;
      EXPECT_TRUE(c.equals(*make(k, m))) << kindName(k);
    }

    int first = source.below(maxCapacity);
    int endx = first + 1 + source.below(maxCapacity - first);
    expectHolds(*c.not_(first, endx), flipped(m, first, endx));

    uint16_t x = static_cast<uint16_t>(source.below(maxCapacity));
    EXPECT_EQ(c.contains(x), m.count(x) == 1);
    // Rank counts the values up to and including x: in {3, 7}, rank(5) is 1 and rank(7) is 2.
    EXPECT_EQ(c.rank(x), static_cast<int>(std::distance(m.begin(), m.upper_bound(x))));
    // An empty set has no minimum, maximum or position to select.
    if (!m.empty()) {
      int j = source.below(static_cast<int>(m.size()));
      EXPECT_EQ(c.selectInt(static_cast<uint16_t>(j)), *std::next(m.begin(), j));
      EXPECT_EQ(c.minimum(), *m.begin());
      EXPECT_EQ(c.maximum(), *m.rbegin());
    }
    EXPECT_EQ(c.numberOfRuns(), runsOf(m));
    EXPECT_EQ(c.isFull(), m.size() == maxCapacity);
    EXPECT_EQ(c.getSizeInBytes(), sizeInBytes(c.containerType(), m));

    std::vector<uint16_t> descending;
    for (auto it = c.getReverseIterator(); it->hasNext();) descending.push_back(it->next());
    EXPECT_TRUE(std::equal(descending.begin(), descending.end(), m.rbegin(), m.rend()));

    // The random buffer length makes batches end at arbitrary places; only the first n entries of
    // each batch count, and 0 ends the walk.
    std::vector<uint32_t> batched, buf(1 + source.below(300));
    auto many = c.getManyIterator();
    for (int n; (n = many->nextMany(0x70000, buf)) > 0;) batched.insert(batched.end(), buf.begin(), buf.begin() + n);
    std::vector<uint32_t> expected;
    for (uint16_t v : m) expected.push_back(0x70000 | v);
    EXPECT_EQ(batched, expected);

    std::vector<uint32_t> filled(m.size() + 2, 0);
    c.fillLeastSignificant16bits(filled, 2, 0x30000);
    // The halves are compared apart because the high parts differ: 0x70005 in expected matches
    // 0x30005 in filled.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), filled.begin() + 2, [](uint32_t a, uint32_t b) {
      return (a & 0xffff) == (b & 0xffff) && (b >> 16) == 3;
    }));

    uint16_t offset = static_cast<uint16_t>(source.below(maxCapacity));
    // Values pushed past 65535 go to the second container, less 65536: 10 with offset 65530
    // becomes 4 in high.
    auto [low, high] = c.addOffset(offset);
    Model lowModel, highModel;
    for (int v : m) {
      int shifted = v + offset;
      if (shifted < maxCapacity) {
        lowModel.insert(static_cast<uint16_t>(shifted));
      } else {
        highModel.insert(static_cast<uint16_t>(shifted - maxCapacity));
      }
    }
    expectHolds(*low, lowModel);
    expectHolds(*high, highModel);

    ContainerPtr copy = c.clone();
    ContainerPtr efficient = copy->toEfficientContainer();
    expectHolds(*efficient, m);
    EXPECT_EQ(efficient->containerType(), chosenKind(c.containerType(), m));
    // Pointer comparison: the same object must come back exactly when the kind does not change.
    EXPECT_EQ(efficient == copy, efficient->containerType() == c.containerType());
  }
};

// The kinds limit only how sets are built; toEfficientContainer can still turn the receiver into a
// run container.
TEST_P(ContainerModel, ArrayAndBitmapKinds) { runSequence({contype::array, contype::bitmap}, 40); }

TEST_P(ContainerModel, AllThreeKinds) { runSequence({contype::array, contype::bitmap, contype::run}, 40); }

TEST_P(ContainerModel, RunKindOnly) { runSequence({contype::run}, 25); }

// The range excludes its end: seeds 1 to 6.
INSTANTIATE_TEST_SUITE_P(Seeds, ContainerModel, ::testing::Range(1u, 7u));

}  // namespace
}  // namespace korvand::roaring::testing
