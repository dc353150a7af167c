// Random spans and traces round-trip through our codec, and decode the same
// as the generated classes of the same schema: each side reads the other's
// bytes and writes them back unchanged.
#include <gtest/gtest.h>

#include <random>

#include "pkg/protocodec/testing/hex.h"
#include "pkg/protocodec/testing/random_message.h"
#include "pkg/tracing/wire/binary.h"
#include "pkg/tracing/wire/binary.pb.h"

namespace korvand::tracing::wire {
namespace {

using protocodec::testing::hex;
constexpr int kRounds = 300;

// Builds random records whose values come from the inherited seeded generator, so adding or moving
// a draw changes the records that follow for the same seed.
class RandomSpans : public protocodec::testing::RandomValues {
 public:
  using RandomValues::RandomValues;

  timeutil::Time start() {
    // Anywhere in the valid range, the zero time and the epoch included.
    switch (next() % 4) {
      case 0:
        return timeutil::Time();
      case 1:
        return timeutil::Time::fromUnix(0, 0);
      default:
        // 315537897600 is the number of seconds in the valid range: the largest offset, one less,
        // gives 253402300799, the last second that can be written. Anything beyond it would make
        // Marshal fail.
        return timeutil::Time::fromUnix(-62135596800 + static_cast<int64_t>(next() % 315537897600),
                                        static_cast<int64_t>(next() % 1'000'000'000));
    }
  }
  Field field() {
    Field f;
    f.Key = text();
    // About one draw in five takes any 32-bit number, negative ones included; the rest give 0 to
    // 6, where 5 has no name. Numbers outside the enum must survive the round trip too.
    f.FieldType = static_cast<Field_FieldType>(next() % 5 == 0 ? static_cast<int32_t>(number()) : next() % 7);
    switch (next() % 3) {
      case 0: f.Value = Field_NumericVal{static_cast<int64_t>(number())}; break;
      case 1: f.Value = Field_StringVal{text()}; break;
      default: break;
    }
    return f;
  }
  Span span() {
    Span s;
    s.Context.TraceID = number();
    s.Context.SpanID = number();
    s.ParentSpanID = number();
    s.Name = text();
    s.Start = start();
    for (uint64_t n = next() % 4; n > 0; --n) s.Labels.push_back(text());
    for (uint64_t n = next() % 4; n > 0; --n) s.Fields.push_back(field());
    return s;
  }
  Trace trace() {
    Trace t;
    // Each element gets a span of its own, since Marshal refuses a null one.
    for (uint64_t n = next() % 4; n > 0; --n) t.Spans.push_back(std::make_shared<Span>(span()));
    return t;
  }

};

using protocodec::testing::deterministicBytes;

// Encodes one of our records and reads it back with both codecs. The generated class must write
// the same bytes again, so field order and the presence of empty parts are checked as well as
// values. A failed ASSERT leaves only this helper, and the caller goes on to the next record.
template <typename Ours, typename Generated>
void roundTripBothWays(const Ours& ours) {
  auto encoded = ours.Marshal();
  ASSERT_TRUE(encoded) << encoded.error().text();
  ASSERT_EQ(encoded->size(), ours.Size());
  Ours back;
  ASSERT_FALSE(back.Unmarshal(*encoded));
  EXPECT_TRUE(back == ours);
  Generated theirs;
  ASSERT_TRUE(theirs.ParseFromString(*encoded));
  EXPECT_EQ(hex(deterministicBytes(theirs)), hex(*encoded));
}

TEST(TraceDifferential, OurRecordsRoundTripAndTheGeneratedClassesAgree) {
  RandomSpans random(1);
  for (int i = 0; i < kRounds; ++i) {
    roundTripBothWays<Span, ::wire::Span>(random.span());
    roundTripBothWays<Trace, ::wire::Trace>(random.trace());
    roundTripBothWays<Field, ::wire::Field>(random.field());
  }
}

// The generated classes write a start time only when set; ours always holds
// one, so the generated side sets it too, within the valid range.
void fixStart(google::protobuf::Message& m, std::mt19937_64& random) {
  if (auto* span = dynamic_cast<::wire::Span*>(&m)) {
    span->mutable_start_time()->set_seconds(-62135596800 + static_cast<int64_t>(random() % 315537897600));
    span->mutable_start_time()->set_nanos(static_cast<int32_t>(random() % 1'000'000'000));
  }
  // A trace holds its start times in its spans, so each span is visited in turn; SpanContext and
  // Field match neither cast and stay as filled.
  if (auto* trace = dynamic_cast<::wire::Trace*>(&m)) {
    for (auto& span : *trace->mutable_spans()) fixStart(span, random);
  }
}

template <typename Ours, typename Generated>
void readGenerated(uint64_t seed) {
  protocodec::testing::RandomMessage fill(seed);
  // A separate generator keeps the start times from disturbing the values that fill draws.
  std::mt19937_64 random(seed);
  for (int i = 0; i < kRounds; ++i) {
    Generated theirs;
    fill.fill(theirs);
    // The times must be set before the bytes are taken, because Unmarshal refuses a start time
    // outside the range.
    fixStart(theirs, random);
    std::string encoded = deterministicBytes(theirs);
    Ours ours;
    Error err = ours.Unmarshal(encoded);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(hex(ours.Marshal().value()), hex(encoded));
    EXPECT_EQ(ours.String(), theirs.ShortDebugString());
  }
}

TEST(TraceDifferential, WeReadTheGeneratedClassesBytes) {
  readGenerated<SpanContext, ::wire::SpanContext>(2);
  readGenerated<Span, ::wire::Span>(3);
  readGenerated<Trace, ::wire::Trace>(4);
  readGenerated<Field, ::wire::Field>(5);
}

}  // namespace
}  // namespace korvand::tracing::wire
