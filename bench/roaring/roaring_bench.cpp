// Our bitmaps against the peer library on identical data: uniform values at
// several densities, clustered runs and a mixed set. Each operation runs in
// alternating rounds of equally many calls, enough for a round to last a
// millisecond, and the side that goes first changes from one round to the
// next; the medians of the time per call and their ratio (peer time / our
// time, above 1 means ours is faster) are printed, and the results'
// cardinalities must agree.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/roaring/peer.h"
#include "bench/support/peers.h"
#include "roaring/roaring.h"

namespace {

using korvand::bench::median;
using korvand::roaring::Bitmap;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 8;

// Optional filters from the command line: only operations and data sets
// whose names contain these texts run.
std::string opFilter, dataFilter;
bool selected(const std::string& dataset, const char* op) {
  return dataset.find(dataFilter) != std::string::npos && std::string(op).find(opFilter) != std::string::npos;
}

// Runs f n times and sums its figures: an operation that takes nanoseconds
// is printed as the time of n calls.
std::function<uint64_t()> repeated(int n, std::function<uint64_t()> f) {
  return [n, f = std::move(f)] {
    uint64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += f();
    return sum;
  };
}

struct Dataset {
  std::string name;
  std::vector<uint32_t> a, b;
  bool dense;  // mostly bitmap containers
  // Operations that, once runs are optimized, combine run containers by way
  // of their 1024-word bitmap forms: reported, not held to the target.
  std::vector<std::string> throughBitmapForms = {};
  // Unions whose receiver, once runs are optimized, is a run container and
  // the operand a bitmap container: the run receiver must stay a run
  // container that takes the operand's values one by one, while the peer
  // answers with a bitmap container. Reported, not held to the target.
  std::vector<std::string> runReceiverUnions = {};
};

std::vector<uint32_t> uniform(std::mt19937& rng, uint64_t universe, double density) {
  std::vector<uint32_t> out;
  std::bernoulli_distribution keep(density);
  if (density < 0.05) {
    std::uniform_int_distribution<uint64_t> pick(0, universe - 1);
    out.resize(static_cast<size_t>(universe * density));
    for (auto& v : out) v = static_cast<uint32_t>(pick(rng));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  for (uint64_t v = 0; v < universe; ++v) {
    if (keep(rng)) out.push_back(static_cast<uint32_t>(v));
  }
  return out;
}

std::vector<uint32_t> clustered(std::mt19937& rng, uint64_t universe) {
  std::vector<uint32_t> out;
  std::uniform_int_distribution<int> run(100, 2000), gap(50, 5000);
  for (uint64_t v = gap(rng); v < universe;) {
    uint64_t end = std::min<uint64_t>(universe, v + run(rng));
    for (; v < end; ++v) out.push_back(static_cast<uint32_t>(v));
    v += gap(rng);
  }
  return out;
}

struct Pair {
  Bitmap oa, ob;
  peer::Bitmap *pa, *pb;
};

Pair build(const Dataset& d, bool optimize) {
  Pair p;
  p.oa.AddMany(d.a);
  p.ob.AddMany(d.b);
  p.pa = peer::of(d.a.data(), d.a.size());
  p.pb = peer::of(d.b.data(), d.b.size());
  if (optimize) {
    p.oa.RunOptimize();
    p.ob.RunOptimize();
    peer::runOptimize(p.pa);
    peer::runOptimize(p.pb);
  }
  return p;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "results differ: %s\n", what);
    std::abort();
  }
}

// One side of a measured operation: runs it `calls` times and returns the
// microseconds that the calls took, adding the figure of each call (a
// cardinality or a count, which must agree between the two sides) to
// `figures`. Work that is not to be timed is done outside the clock.
using Side = std::function<double(int calls, uint64_t& figures)>;

Side calling(const std::function<uint64_t()>& f) {
  return [&f](int calls, uint64_t& figures) {
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) figures += f();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
}

// A round lasts at least this long on either side: an operation of a few
// microseconds timed alone measures the clock, page faults and the heap's
// state rather than itself.
constexpr double minRoundMicros = 1000;
constexpr int maxCallsPerRound = 1 << 20;

// Both sides make the same number of calls in every round: as many as
// bring the faster side's round to minRoundMicros.
int callsPerRound(const char* op, const Side& ours, const Side& peer) {
  int calls = 1;
  for (;;) {
    uint64_t a = 0, b = 0;
    double tOurs = ours(calls, a), tPeer = peer(calls, b);
    check(a == b, op);
    double fastest = std::min(tOurs, tPeer);
    if (fastest >= minRoundMicros || calls >= maxCallsPerRound) return calls;
    double wanted = calls * 1.2 * minRoundMicros / std::max(fastest, 0.01);
    calls = static_cast<int>(std::min<double>(maxCallsPerRound, std::max<double>(2.0 * calls, wanted)));
  }
}

// Times the two sides in alternating rounds and prints the medians of the
// time per call and their ratio. A round inherits the caches, the dirty
// lines and the heap that the round before it left, which at the larger
// sizes weighs on whichever side follows the other: ours goes first in
// every other round and the peer in the rest, so each side follows the
// other as often as itself.
void measureSides(const std::string& dataset, const char* op, const Side& ours, const Side& peer, bool gated) {
  int calls = callsPerRound(op, ours, peer);
  std::vector<double> tOurs, tPeer;
  for (int r = 0; r < rounds; ++r) {
    uint64_t a = 0, b = 0;
    if (r % 2 == 0) {
      tOurs.push_back(ours(calls, a) / calls);
      tPeer.push_back(peer(calls, b) / calls);
    } else {
      tPeer.push_back(peer(calls, b) / calls);
      tOurs.push_back(ours(calls, a) / calls);
    }
    check(a == b, op);
  }
  double mo = median(tOurs), mp = median(tPeer);
  std::printf("%-22s %-16s %12.2f %12.2f %8.2fx%s\n", dataset.c_str(), op, mo, mp, mp / mo, gated ? "" : "  (reported)");
}

void measure(const std::string& dataset, const char* op, const std::function<uint64_t()>& ours,
             const std::function<uint64_t()>& peer, bool gated) {
  if (!selected(dataset, op)) return;
  measureSides(dataset, op, calling(ours), calling(peer), gated);
}

void runDataset(const Dataset& d) {
  for (bool optimize : {false, true}) {
    std::string name = d.name + (optimize ? "+runopt" : "");
    auto gatedUnlessThroughBitmaps = [&](const char* op) {
      auto listed = [op](const std::vector<std::string>& ops) { return std::find(ops.begin(), ops.end(), op) != ops.end(); };
      return !optimize || !(listed(d.throughBitmapForms) || listed(d.runReceiverUnions));
    };
    Pair p = build(d, optimize);
    measure(name, "add", [&] {
      Bitmap b;
      for (uint32_t v : d.a) b.Add(v);
      return b.GetCardinality();
    }, [&] {
      peer::Bitmap* b = peer::create();
      for (uint32_t v : d.a) peer::add(b, v);
      uint64_t c = peer::cardinality(b);
      peer::destroy(b);
      return c;
    }, true);
    measure(name, "add-many", [&] {
      Bitmap b;
      b.AddMany(d.a);
      return b.GetCardinality();
    }, [&] {
      peer::Bitmap* b = peer::create();
      peer::addMany(b, d.a.data(), d.a.size());
      uint64_t c = peer::cardinality(b);
      peer::destroy(b);
      return c;
    }, true);
    std::vector<uint32_t> probes;
    std::mt19937 rng(9);
    for (int i = 0; i < 200000; ++i) probes.push_back(rng() & ((1u << 24) - 1));
    measure(name, "contains", [&] {
      uint64_t n = 0;
      for (uint32_t v : probes) n += p.oa.Contains(v);
      return n;
    }, [&] {
      uint64_t n = 0;
      for (uint32_t v : probes) n += peer::contains(p.pa, v);
      return n;
    }, true);
    struct Binary {
      const char* name;
      std::function<Bitmap()> ours;
      peer::Bitmap* (*peer)(const peer::Bitmap*, const peer::Bitmap*);
    };
    // The new union and symmetric difference are a clone and the in-place
    // operation. The in-place union changes the receiver's containers, so
    // its clone is a full copy. The in-place symmetric difference replaces
    // every container it meets with a new result, so a full copy made
    // before it would be thrown away: its clone shares the containers
    // (copy-on-write), as a caller who knows that would make it.
    Bitmap cowA = p.oa.Clone();
    cowA.SetCopyOnWrite(true);
    std::vector<Binary> binaries{
        {"and", [&] { return korvand::roaring::And(p.oa, p.ob); }, peer::andNew},
        {"andnot", [&] { return korvand::roaring::AndNot(p.oa, p.ob); }, peer::andNotNew},
        {"or", [&] {
           Bitmap r = p.oa.Clone();
           r.Or(p.ob);
           return r;
         }, peer::orNew},
        {"xor", [&] {
           Bitmap r = cowA.Clone();
           r.Xor(p.ob);
           return r;
         }, peer::xorNew},
    };
    for (const Binary& op : binaries) {
      measure(name, op.name, [&] { return op.ours().GetCardinality(); }, [&] {
        peer::Bitmap* r = op.peer(p.pa, p.pb);
        uint64_t c = peer::cardinality(r);
        peer::destroy(r);
        return c;
      }, (!d.dense || std::string(op.name) != "or") && gatedUnlessThroughBitmaps(op.name));
    }
    struct InPlace {
      const char* name;
      void (Bitmap::*ours)(Bitmap&);
      void (*peer)(peer::Bitmap*, const peer::Bitmap*);
    };
    for (InPlace op : {InPlace{"and-inplace", &Bitmap::And, peer::andInPlace},
                       InPlace{"or-inplace", &Bitmap::Or, peer::orInPlace},
                       InPlace{"xor-inplace", &Bitmap::Xor, peer::xorInPlace},
                       InPlace{"andnot-inplace", &Bitmap::AndNot, peer::andNotInPlace}}) {
      if (!selected(name, op.name)) continue;
      // The copies that the calls of a round change are made before the
      // clock starts and counted and dropped after it stops.
      Side ours = [&](int calls, uint64_t& figures) {
        std::vector<Bitmap> mine(calls);
        for (Bitmap& m : mine) m.highlowcontainer = p.oa.highlowcontainer.clone();
        auto t0 = Clock::now();
        for (Bitmap& m : mine) (m.*op.ours)(p.ob);
        double t = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        for (Bitmap& m : mine) figures += m.GetCardinality();
        return t;
      };
      Side theirs = [&](int calls, uint64_t& figures) {
        std::vector<peer::Bitmap*> copies(calls);
        for (peer::Bitmap*& c : copies) c = peer::copy(p.pa);
        auto t0 = Clock::now();
        for (peer::Bitmap* c : copies) op.peer(c, p.pb);
        double t = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        for (peer::Bitmap* c : copies) {
          figures += peer::cardinality(c);
          peer::destroy(c);
        }
        return t;
      };
      measureSides(name, op.name, ours, theirs, gatedUnlessThroughBitmaps(op.name));
    }
    measure(name, "and-cardinality", [&] { return p.oa.AndCardinality(p.ob); },
            [&] { return peer::andCardinality(p.pa, p.pb); }, true);
    measure(name, "or-cardinality", [&] { return p.oa.OrCardinality(p.ob); },
            [&] { return peer::orCardinality(p.pa, p.pb); }, false);
    measure(name, "intersects", repeated(1000, [&] { return uint64_t{p.oa.Intersects(p.ob)}; }),
            repeated(1000, [&] { return uint64_t{peer::intersects(p.pa, p.pb)}; }), true);
    measure(name, "iterate", [&] {
      uint64_t sum = 0;
      std::vector<uint32_t> buf(256);
      auto it = p.oa.ManyIterator();
      for (int n; (n = it->NextMany(buf)) > 0;) {
        for (int i = 0; i < n; ++i) sum += buf[i];
      }
      return sum;
    }, [&] {
      return peer::sumByIteration(p.pa);
    }, true);
    measure(name, "to-array", [&] { return uint64_t{p.oa.ToArray().size()}; }, [&] {
      std::vector<uint32_t> out(peer::cardinality(p.pa));
      peer::toArray(p.pa, out.data());
      return uint64_t{out.size()};
    }, true);
    measure(name, "count", repeated(1000, [&] { return p.oa.GetCardinality(); }),
            repeated(1000, [&] { return peer::cardinality(p.pa); }), d.dense);
    measure(name, "rank", [&] {
      uint64_t n = 0;
      for (int i = 0; i < 2000; ++i) n += p.oa.Rank(probes[i]);
      return n;
    }, [&] {
      uint64_t n = 0;
      for (int i = 0; i < 2000; ++i) n += peer::rank(p.pa, probes[i]);
      return n;
    }, d.dense);
    uint64_t card = p.oa.GetCardinality();
    if (card > 0) {
      measure(name, "select", [&] {
        uint64_t n = 0;
        for (int i = 0; i < 2000; ++i) n += p.oa.Select(static_cast<uint32_t>(probes[i] % card)).value();
        return n;
      }, [&] {
        uint64_t n = 0;
        for (int i = 0; i < 2000; ++i) n += peer::select(p.pa, static_cast<uint32_t>(probes[i] % card));
        return n;
      }, d.dense);
    }
    if (!optimize) {
      measure(name, "run-optimize", [&] {
        Bitmap b = p.oa.Clone();
        b.RunOptimize();
        return b.GetCardinality();
      }, [&] {
        peer::Bitmap* b = peer::copy(p.pa);
        peer::runOptimize(b);
        uint64_t c = peer::cardinality(b);
        peer::destroy(b);
        return c;
      }, true);
    }
    std::string ourBytes = p.oa.ToBytes().value();
    std::vector<char> peerBytes(peer::portableSize(p.pa));
    peer::portableWrite(p.pa, peerBytes.data());
    check(ourBytes.size() == peerBytes.size(), "portable size");
    measure(name, "portable-write", [&] { return uint64_t{p.oa.ToBytes()->size()}; }, [&] {
      std::vector<char> out(peer::portableSize(p.pa));
      return uint64_t{peer::portableWrite(p.pa, out.data())};
    }, true);
    auto peerRead = [&] {
      peer::Bitmap* b = peer::portableRead(peerBytes.data(), peerBytes.size());
      uint64_t c = peer::cardinality(b);
      peer::destroy(b);
      return c;
    };
    measure(name, "portable-read", [&] {
      Bitmap b;
      (void)b.UnmarshalBinary({reinterpret_cast<const uint8_t*>(ourBytes.data()), ourBytes.size()});
      return b.GetCardinality();
    }, peerRead, true);
    // Our reader that views the bytes in place, against the peer's copying
    // reader: what opening a stored set costs.
    auto shared = std::make_shared<std::string>(ourBytes);
    measure(name, "portable-view", [&] {
      Bitmap b;
      (void)b.FromBuffer({reinterpret_cast<const uint8_t*>(shared->data()), shared->size()}, shared);
      return b.GetCardinality();
    }, peerRead, false);
    peer::destroy(p.pa);
    peer::destroy(p.pb);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Every block, however large, comes from the heap, and the heap keeps
  // what a round frees for the next round instead of giving it back to the
  // system. By default the allocator maps large blocks afresh and gives
  // memory back once the top of the heap passes a threshold that it moves
  // as blocks are freed, so whether a round maps its pages afresh depends
  // on what the other side freed before it; on a virtual machine a fresh
  // page costs about ten microseconds, more than much of the work measured.
  // This way both sides run on memory they have used before, and the
  // figures are those of the code.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  int bits = argc > 1 ? std::atoi(argv[1]) : 24;
  if (argc > 2) opFilter = argv[2];
  if (argc > 3) dataFilter = argv[3];
  uint64_t universe = uint64_t{1} << bits;
  std::mt19937 rng(42);
  std::vector<Dataset> sets;
  for (double density : {0.001, 0.01, 0.1, 0.5}) {
    sets.push_back({fmt::format("uniform {:g}% 2^{}", density * 100, bits), uniform(rng, universe, density),
                    uniform(rng, universe, density), density >= 0.1});
  }
  // Run containers on both sides: symmetric difference and in-place
  // difference go through bitmap forms.
  sets.push_back({fmt::format("clustered 2^{}", bits), clustered(rng, universe), clustered(rng, universe), false,
                  {"xor", "xor-inplace", "andnot-inplace"}});
  // In the upper half, runs against bitmap containers: every pairing but the
  // unions and the intersection count goes through the runs' bitmap forms,
  // and the unions ("or" is a clone and an in-place union) keep the run form.
  Dataset mixed{fmt::format("mixed 2^{}", bits), uniform(rng, universe / 2, 0.002), uniform(rng, universe / 2, 0.002),
                false, {"and", "and-inplace", "xor", "xor-inplace", "andnot", "andnot-inplace"}, {"or", "or-inplace"}};
  for (uint32_t v : clustered(rng, universe / 2)) mixed.a.push_back(static_cast<uint32_t>(universe / 2 + v));
  for (uint32_t v : uniform(rng, universe / 2, 0.3)) mixed.b.push_back(static_cast<uint32_t>(universe / 2 + v));
  sets.push_back(std::move(mixed));
  std::printf("%-22s %-16s %12s %12s %9s\n", "data", "operation", "ours us", "peer us", "ratio");
  for (const Dataset& d : sets) runDataset(d);
  return 0;
}
