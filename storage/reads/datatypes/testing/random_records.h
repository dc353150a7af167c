// Test support: random read API and predicate records, with empty and
// absent members, members holding no frame, invalid UTF-8, every varint
// length, negative enums and NaN patterns; and numeric lists re-encoded in
// random runs of packed and unpacked fields.
#pragma once

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/protocodec/testing/random_values.h"
#include "storage/reads/datatypes/storage_common.h"

namespace korvand::storage::reads::datatypes::testing {

// Builds random message records and also writes the numeric lists of points frames straight to
// wire bytes. make() default-constructs a record and hands it to the matching fill() overload,
// which recurses into members and draws its choices from the seeded base class. Optional members
// are left unset some of the time, and one-of members have a draw that sets nothing. mixedForms()
// takes a finished frame and emits its two lists through emitRun(), which picks a packed or
// unpacked encoding for each run.
class RandomRecords : public protocodec::testing::RandomValues {
 public:
  // `validUtf8` keeps text fields to what the generated classes accept.
  explicit RandomRecords(uint64_t seed, bool validUtf8 = false) : RandomValues(seed), validUtf8_(validUtf8) {}

  template <typename M>
  M make() {
    M m;
    fill(m);
    return m;
  }

  // `declared` is the number of declared values, taken to run from 0 without gaps: 3 gives 0, 1 or
  // 2. The other branch keeps the low 32 bits of a random number, so undeclared and negative
  // values occur; 0xFFFFFFFF becomes -1.
  template <typename E>
  E enumValue(int declared) {
    return chance(5) ? static_cast<E>(static_cast<int32_t>(number())) : static_cast<E>(below(static_cast<uint64_t>(declared)));
  }
  // Any bytes, valid UTF-8 or not; empty now and then.
  std::string bytes() { return validUtf8_ ? text() : anyBytes(); }
  // A list of `bytes` fields, which hold anything; of `string` fields
  // when `text`.
  std::vector<std::string> byteList(bool text = false) {
    std::vector<std::string> list(below(4));
    for (auto& s : list) s = text ? bytes() : anyBytes();
    return list;
  }
  double real() {
    switch (below(5)) {
      case 0:
        // Negative zero equals 0.0 under ==, so only a comparison of bits shows whether the sign
        // survived.
        return -0.0;
      case 1:
        // The drawn number fills only the low ten bits, so the value stays a NaN while its payload
        // varies; drawing 5 gives 0x7ff8000000000005. NaN never equals itself, so compare these by
        // bits.
        return std::bit_cast<double>(uint64_t{0x7ff8000000000000} | below(1000));  // NaN patterns
      default:
        // Going through int64_t gives both signs, and the division gives fractions that fill the
        // mantissa: 10 becomes 3.333...
        return static_cast<double>(static_cast<int64_t>(number())) / 3;
    }
  }
  // Calls `make` once per element, for zero to five elements. `auto&` cannot bind to the proxies
  // of std::vector<bool>, so this does not work for T = bool.
  template <typename T, typename Make>
  std::vector<T> list(Make make) {
    std::vector<T> out(below(6));
    for (auto& v : out) v = make();
    return out;
  }

  // ---- Predicate ----
  void fill(Node& n, int depth = 0) {
    n.NodeType = enumValue<Node_Type>(6);
    // Only depths 0 to 2 get children, at most two each, so a tree has at most 1 + 2 + 4 + 8 = 15
    // nodes and the recursion ends.
    if (depth < 3) {
      for (uint64_t i = below(3); i > 0; --i) fill(n.Children.emplace_back(), depth + 1);
    }
    // Ten kinds for eleven draws: 10 reaches the default and leaves Value as it was constructed.
    switch (below(11)) {
      case 0: n.Value = Node_StringValue{bytes()}; break;
      case 1: n.Value = Node_BooleanValue{chance(2)}; break;
      case 2: n.Value = Node_IntegerValue{static_cast<int64_t>(number())}; break;
      case 3: n.Value = Node_UnsignedValue{number()}; break;
      case 4: n.Value = Node_FloatValue{real()}; break;
      case 5: n.Value = Node_RegexValue{bytes()}; break;
      case 6: n.Value = Node_TagRefValue{bytes()}; break;
      case 7: n.Value = Node_FieldRefValue{bytes()}; break;
      case 8: n.Value = Node_Logical_{enumValue<Node_Logical>(2)}; break;
      case 9: n.Value = Node_Comparison_{enumValue<Node_Comparison>(9)}; break;
      default: break;
    }
  }
  void fill(Predicate& p) {
    if (!chance(4)) fill(p.Root.emplace());
  }

  // ---- Read API ----
  void fill(TimestampRange& r) {
    r.Start = static_cast<int64_t>(number());
    r.End = static_cast<int64_t>(number());
  }
  void fill(Aggregate& a) { a.Type = enumValue<Aggregate_AggregateType>(3); }
  void fill(Tag& t) {
    t.Key = anyBytes();
    t.Value = anyBytes();
  }
  void fill(std::optional<AnyMessage>& any) {
    // The runtime's Any refuses a type URL that is not UTF-8.
    if (!chance(3)) any = AnyMessage(text(), anyBytes());
  }
  // The source is passed on its own because the requests name that member differently, ReadSource
  // or TagsSource; Range and Predicate have the same name in all of them.
  template <typename Request>
  void fillHead(Request& r, std::optional<AnyMessage>& source) {
    fill(source);
    fill(r.Range);
    if (!chance(3)) fill(r.Predicate.emplace());
  }
  void fill(ReadFilterRequest& r) { fillHead(r, r.ReadSource); }
  void fill(ReadGroupRequest& r) {
    fillHead(r, r.ReadSource);
    r.GroupKeys = byteList(true);
    r.Group = enumValue<ReadGroupRequest_Group>(3);
    if (!chance(3)) fill(r.Aggregate.emplace());
    r.Hints = HintFlags(static_cast<uint32_t>(number()));
  }
  void fill(TagKeysRequest& r) { fillHead(r, r.TagsSource); }
  void fill(TagValuesRequest& r) {
    fillHead(r, r.TagsSource);
    r.TagKey = bytes();
  }
  void fill(StringValuesResponse& r) { r.Values = byteList(); }
  void fill(CapabilitiesResponse& r) {
    // Equal keys overwrite each other, so three rounds may leave fewer than three entries.
    for (uint64_t i = below(4); i > 0; --i) r.Caps[bytes()] = bytes();
  }
  void fill(ReadResponse_GroupFrame& f) {
    f.TagKeys = byteList();
    f.PartitionKeyVals = byteList();
  }
  void fill(ReadResponse_SeriesFrame& f) {
    for (uint64_t i = below(3); i > 0; --i) fill(f.Tags.emplace_back());
    f.DataType = enumValue<ReadResponse_DataType>(5);
  }
  std::vector<int64_t> timestamps() { return list<int64_t>([&] { return static_cast<int64_t>(number()); }); }
  // Timestamps and values draw their lengths separately, here and in the other points frames, so a
  // frame may hold five timestamps and two values. Code that uses these records must not pair them
  // by index.
  void fill(ReadResponse_FloatPointsFrame& f) {
    f.Timestamps = timestamps();
    f.Values = list<double>([&] { return real(); });
  }
  void fill(ReadResponse_IntegerPointsFrame& f) {
    f.Timestamps = timestamps();
    f.Values = list<int64_t>([&] { return static_cast<int64_t>(number()); });
  }
  void fill(ReadResponse_UnsignedPointsFrame& f) {
    f.Timestamps = timestamps();
    f.Values = list<uint64_t>([&] { return number(); });
  }
  void fill(ReadResponse_BooleanPointsFrame& f) {
    f.Timestamps = timestamps();
    // Filled by index because list() cannot build a std::vector<bool>.
    f.Values.resize(below(6));
    for (size_t i = 0; i < f.Values.size(); ++i) f.Values[i] = chance(2);
  }
  void fill(ReadResponse_StringPointsFrame& f) {
    f.Timestamps = timestamps();
    f.Values = byteList(true);
  }
  // A member that may hold no frame.
  template <typename Kind, typename FrameType>
  void member(ReadResponse_Frame& f, std::optional<FrameType> Kind::*held) {
    // The kind is stored even when its optional stays empty. That is a different state from the
    // default case of fill(ReadResponse_Frame&), where Data is not set at all.
    Kind kind;
    if (!chance(4)) fill((kind.*held).emplace());
    f.Data = std::move(kind);
  }
  void fill(ReadResponse_Frame& f) {
    switch (below(8)) {
      case 0: member(f, &ReadResponse_Frame_Group::Group); break;
      case 1: member(f, &ReadResponse_Frame_Series::Series); break;
      case 2: member(f, &ReadResponse_Frame_FloatPoints::FloatPoints); break;
      case 3: member(f, &ReadResponse_Frame_IntegerPoints::IntegerPoints); break;
      case 4: member(f, &ReadResponse_Frame_UnsignedPoints::UnsignedPoints); break;
      case 5: member(f, &ReadResponse_Frame_BooleanPoints::BooleanPoints); break;
      case 6: member(f, &ReadResponse_Frame_StringPoints::StringPoints); break;
      default: break;
    }
  }
  void fill(ReadResponse& r) {
    for (uint64_t i = below(4); i > 0; --i) fill(r.Frames.emplace_back());
  }

  // ---- Numeric lists in mixed forms ----

  // The frame's timestamps and values as random runs, each run packed or
  // one field per element, runs of both lists interleaved.
  template <typename Frame>
  std::string mixedForms(const Frame& f) {
    std::string out;
    size_t t = 0, v = 0;
    while (t < f.Timestamps.size() || v < f.Values.size()) {
      // Once one list is used up the other is taken without a draw. In the else branch the loop
      // condition therefore guarantees v < f.Values.size(), and below() gets at least 1.
      if (t < f.Timestamps.size() && (v == f.Values.size() || chance(2))) {
        // A run has from one element to all that remain: with three timestamps and t = 1, n is 1
        // or 2. It is never zero, so every round makes progress, and each list keeps its own
        // order.
        size_t n = 1 + below(f.Timestamps.size() - t);
        emitRun(out, 1, std::vector<int64_t>(f.Timestamps.begin() + t, f.Timestamps.begin() + t + n));
        t += n;
      } else {
        size_t n = 1 + below(f.Values.size() - v);
        emitRun(out, 2, slice(f.Values, v, n));
        v += n;
      }
    }
    return out;
  }

 private:
  template <typename T>
  static std::vector<T> slice(const std::vector<T>& list, size_t from, size_t n) {
    return std::vector<T>(list.begin() + static_cast<std::ptrdiff_t>(from),
                          list.begin() + static_cast<std::ptrdiff_t>(from + n));
  }
  static void varint(std::string& out, uint64_t v) { binaryutil::appendUvarint(out, v); }
  // Little-endian, lowest byte first: 1 becomes 01 followed by seven zero bytes.
  static void fixed64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
  }
  // The bits() overloads give the 64-bit pattern to encode, without zigzag: -1 becomes 2^64 - 1, a
  // ten-byte varint. Doubles keep their exact bits, NaN payloads included.
  static uint64_t bits(int64_t v) { return static_cast<uint64_t>(v); }
  static uint64_t bits(uint64_t v) { return v; }
  static uint64_t bits(bool v) { return v ? 1 : 0; }
  static uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

  // Timestamps (field 1) and doubles are fixed 64-bit; the rest varints.
  template <typename T>
  void emitRun(std::string& out, int field, const std::vector<T>& run) {
    const bool fixed = field == 1 || std::is_same_v<T, double>;
    if (chance(2)) {
      // The length goes before the elements and varints differ in size, so the run is built apart
      // first.
      std::string payload;
      for (T e : run) fixed ? fixed64(payload, bits(e)) : varint(payload, bits(e));
      // Field number and wire type 2 (length-delimited) in one byte: 0x0A for field 1, 0x12 for
      // field 2. A single byte is enough only for field numbers up to 15.
      out += static_cast<char>(field << 3 | 2);
      varint(out, payload.size());
      out += payload;
    } else {
      for (T e : run) {
        // Each element repeats its tag, with wire type 1 for fixed 64-bit and 0 for varint: 0x09
        // for timestamps, 0x11 for doubles, 0x10 for other values.
        out += static_cast<char>(field << 3 | (fixed ? 1 : 0));
        fixed ? fixed64(out, bits(e)) : varint(out, bits(e));
      }
    }
  }

  // Only bytes() reads this; members filled straight from anyBytes() hold arbitrary bytes in
  // either mode.
  bool validUtf8_;
};

}  // namespace korvand::storage::reads::datatypes::testing
