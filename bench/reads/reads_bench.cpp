// Encoding and decoding of read API records against the generated classes
// of the same schema, in one binary: a ReadResponse holding one 1000-point
// frame of each kind (plus a series and a group frame), and a predicate
// tree. Rounds alternate between the two sides; the medians of the rounds
// and their ratio (our throughput over theirs) are printed.
// Target: at least 0.8x their throughput everywhere.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "storage/reads/datatypes/predicate.pb.h"
#include "storage/reads/datatypes/storage_common.h"
#include "storage/reads/datatypes/storage_common.pb.h"

namespace {

using namespace korvand::storage::reads::datatypes;
namespace gen = zidurorazu::platform::storage;
using Clock = std::chrono::steady_clock;

constexpr int kPoints = 1000;

template <typename Frame, typename Make>
ReadResponse_Frame pointsFrame(Make value) {
  Frame frame;
  for (int i = 0; i < kPoints; ++i) {
    frame.Timestamps.push_back(1'700'000'000'000'000'000 + int64_t{i} * 10'000'000'000);
    frame.Values.push_back(value(i));
  }
  ReadResponse_Frame out;
  // Only the branch for this Frame is compiled, since the other wrappers do not accept its type. A
  // frame type not listed here would compile but leave Data unset, so a new kind needs its own
  // line.
  if constexpr (std::is_same_v<Frame, ReadResponse_FloatPointsFrame>) out.Data = ReadResponse_Frame_FloatPoints{frame};
  if constexpr (std::is_same_v<Frame, ReadResponse_IntegerPointsFrame>) out.Data = ReadResponse_Frame_IntegerPoints{frame};
  if constexpr (std::is_same_v<Frame, ReadResponse_UnsignedPointsFrame>) out.Data = ReadResponse_Frame_UnsignedPoints{frame};
  if constexpr (std::is_same_v<Frame, ReadResponse_BooleanPointsFrame>) out.Data = ReadResponse_Frame_BooleanPoints{frame};
  if constexpr (std::is_same_v<Frame, ReadResponse_StringPointsFrame>) out.Data = ReadResponse_Frame_StringPoints{frame};
  return out;
}

ReadResponse response() {
  ReadResponse r;
  ReadResponse_GroupFrame group;
  group.TagKeys = {"_m", "host", "region"};
  group.PartitionKeyVals = {"cpu", "eu-west"};
  r.Frames.push_back({});
  r.Frames.back().Data = ReadResponse_Frame_Group{group};
  ReadResponse_SeriesFrame series;
  for (auto [key, value] : {std::pair{"_m", "cpu"}, std::pair{"host", "web-17"}}) {
    // The reference is used up before the next emplace_back, which may move the vector's elements.
    Tag& tag = series.Tags.emplace_back();
    tag.Key = key;
    tag.Value = value;
  }
  r.Frames.push_back({});
  r.Frames.back().Data = ReadResponse_Frame_Series{series};
  r.Frames.push_back(pointsFrame<ReadResponse_FloatPointsFrame>([](int i) { return i * 0.25; }));
  // The first value is -3000 and the second 4919, so the frame mixes a negative number with
  // positive ones of growing size.
  r.Frames.push_back(pointsFrame<ReadResponse_IntegerPointsFrame>([](int i) { return int64_t{i} * 7919 - 3000; }));
  r.Frames.push_back(pointsFrame<ReadResponse_UnsignedPointsFrame>([](int i) { return uint64_t(i) * 104729; }));
  // True for 0, 3, 6 and so on, 334 of the 1000 points.
  r.Frames.push_back(pointsFrame<ReadResponse_BooleanPointsFrame>([](int i) { return i % 3 == 0; }));
  r.Frames.push_back(pointsFrame<ReadResponse_StringPointsFrame>([](int i) { return "value-" + std::to_string(i); }));
  return r;
}

// (host = "web-N" OR host = "db-N") AND ... : a balanced tree of
// comparisons under logical nodes, 4 levels of AND/OR.
Node comparison(int i) {
  Node tag;
  tag.NodeType = NodeTypeTagRef;
  tag.Value = Node_TagRefValue{"host"};
  Node literal;
  literal.NodeType = NodeTypeLiteral;
  literal.Value = Node_StringValue{"web-" + std::to_string(i)};
  Node c;
  c.NodeType = NodeTypeComparisonExpression;
  c.Value = Node_Comparison_{ComparisonEqual};
  // Order matters: the tag is the left operand and the literal the right.
  c.Children = {tag, literal};
  return c;
}
// `counter` is shared by the whole recursion and numbers the leaves from left to right, so each
// comparison gets its own literal, from "web-0" to "web-80".
Node logical(int depth, int& counter) {
  if (depth == 0) return comparison(counter++);
  Node n;
  n.NodeType = NodeTypeLogicalExpression;
  // Odd depths are AND and even ones OR, so from the root down the levels are OR, AND, OR, AND.
  n.Value = Node_Logical_{depth % 2 ? LogicalAnd : LogicalOr};
  // Three children at each of four levels give 3^4 = 81 comparisons under 1 + 3 + 9 + 27 = 40
  // logical nodes. The case name in main states the 81, so it must change along with this number
  // or the depth.
  for (int i = 0; i < 3; ++i) n.Children.push_back(logical(depth - 1, counter));
  return n;
}
Predicate predicate() {
  int counter = 0;
  Predicate p;
  p.Root = logical(4, counter);
  return p;
}

// Median nanoseconds per operation over alternating rounds of both sides.
std::pair<double, double> race(const std::function<void()>& ours, const std::function<void()>& theirs, int perRound) {
  std::vector<double> a, b;
  // Times a whole batch and divides by its size, so the clock's own cost is spread over perRound
  // operations. Both sides are called through std::function and bear the same call overhead.
  auto time = [&](const std::function<void()>& op) {
    auto start = Clock::now();
    for (int i = 0; i < perRound; ++i) op();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / perRound;
  };
  // An odd number of rounds makes the median a single measured value, the one at index 10 of 21.
  for (int round = 0; round < 21; ++round) {
    a.push_back(time(ours));
    b.push_back(time(theirs));
  }
  // nth_element puts just the middle element in its sorted place, which is all the return below
  // reads.
  std::nth_element(a.begin(), a.begin() + a.size() / 2, a.end());
  std::nth_element(b.begin(), b.begin() + b.size() / 2, b.end());
  return {a[a.size() / 2], b[b.size() / 2]};
}

void report(const char* name, size_t bytes, std::pair<double, double> ns) {
  std::printf("%-28s %8zu bytes  ours %10.0f ns  generated %10.0f ns  throughput ratio %.2fx\n", name, bytes,
              ns.first, ns.second, ns.second / ns.first);
}

template <typename Ours, typename Generated>
void compare(const char* name, const Ours& ours, int perRound) {
  // Our encoding is the input of both decoders and the source of the generated object, so both
  // sides handle the same data. Bytes the generated class cannot parse end the program before
  // anything is timed.
  std::string encoded = ours.Marshal().value();
  Generated theirs;
  if (!theirs.ParseFromString(encoded)) std::abort();
  // Volatile, so the compiler must carry out each update and cannot discard the results as unused.
  volatile size_t sink = 0;
  report((std::string(name) + " encode").c_str(), encoded.size(),
         race([&] { sink = sink + ours.Marshal()->size(); },
              [&] {
                // A fresh string for each call, so that no buffer capacity is carried over from
                // one operation to the next.
                std::string out;
                theirs.SerializeToString(&out);
                sink = sink + out.size();
              },
              perRound));
  report((std::string(name) + " decode").c_str(), encoded.size(),
         race(
             [&] {
               // A new object each time, as on the other side, so the time covers its construction
               // and destruction as well as the decoding.
               Ours m;
               if (m.Unmarshal(encoded)) std::abort();
               sink = sink + m.Size();
             },
             [&] {
               Generated m;
               if (!m.ParseFromString(encoded)) std::abort();
               sink = sink + 1;
             },
             perRound));
}

}  // namespace

int main() {
  // The last argument is the operations per timed batch: 200 over 21 rounds makes 4,200 encodes
  // and as many decodes for each side.
  compare<ReadResponse, gen::ReadResponse>("ReadResponse", response(), 200);
  compare<Predicate, gen::Predicate>("Predicate (81 comparisons)", predicate(), 500);
  return 0;
}
