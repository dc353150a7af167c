// Random records of every type round-trip through our codec, and decode
// the same as the generated classes of the same schema: each side reads
// the other's bytes and writes them back unchanged.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "pkg/protocodec/testing/hex.h"
#include "pkg/protocodec/testing/random_message.h"
#include "storage/reads/datatypes/predicate.pb.h"
#include "storage/reads/datatypes/storage_common.h"
#include "storage/reads/datatypes/storage_common.pb.h"
#include "storage/reads/datatypes/testing/random_records.h"

namespace korvand::storage::reads::datatypes {
namespace {

namespace gen = zidurorazu::platform::storage;
using protocodec::testing::hex;

// Ties one of our records to the generated class of the same message. It carries types alone,
// which the tests take out as TypeParam::ours and TypeParam::generated.
template <typename Ours, typename Generated>
struct Pair {
  using ours = Ours;
  using generated = Generated;
};

template <typename P>
class Differential : public ::testing::Test {
 protected:
  // Strings holding invalid UTF-8 make the runtime log; it reads them all
  // the same.
  static void SetUpTestSuite() { google::protobuf::SetLogHandler(nullptr); }
};

using Types = ::testing::Types<
    Pair<ReadFilterRequest, gen::ReadFilterRequest>, Pair<ReadGroupRequest, gen::ReadGroupRequest>,
    Pair<Aggregate, gen::Aggregate>, Pair<Tag, gen::Tag>, Pair<ReadResponse, gen::ReadResponse>,
    Pair<ReadResponse_Frame, gen::ReadResponse_Frame>, Pair<ReadResponse_GroupFrame, gen::ReadResponse_GroupFrame>,
    Pair<ReadResponse_SeriesFrame, gen::ReadResponse_SeriesFrame>,
    Pair<ReadResponse_FloatPointsFrame, gen::ReadResponse_FloatPointsFrame>,
    Pair<ReadResponse_IntegerPointsFrame, gen::ReadResponse_IntegerPointsFrame>,
    Pair<ReadResponse_UnsignedPointsFrame, gen::ReadResponse_UnsignedPointsFrame>,
    Pair<ReadResponse_BooleanPointsFrame, gen::ReadResponse_BooleanPointsFrame>,
    Pair<ReadResponse_StringPointsFrame, gen::ReadResponse_StringPointsFrame>,
    Pair<CapabilitiesResponse, gen::CapabilitiesResponse>, Pair<TimestampRange, gen::TimestampRange>,
    Pair<TagKeysRequest, gen::TagKeysRequest>, Pair<TagValuesRequest, gen::TagValuesRequest>,
    Pair<StringValuesResponse, gen::StringValuesResponse>, Pair<Node, gen::Node>, Pair<Predicate, gen::Predicate>>;
// Registers the suite once per pair, so a pair added to Types runs through the three typed tests
// below without further code.
TYPED_TEST_SUITE(Differential, Types);

// Counted per test and per pair: each typed test makes 300 records for each pair.
constexpr int kRounds = 300;

using protocodec::testing::deterministicBytes;

// Involves our codec alone, so it can show that reading undoes writing but not that the bytes
// follow the schema. The two tests after this one cover that.
TYPED_TEST(Differential, RandomRecordsRoundTrip) {
  using Ours = typename TypeParam::ours;
  testing::RandomRecords random(1);
  for (int i = 0; i < kRounds; ++i) {
    Ours message = random.make<Ours>();
    auto encoded = message.Marshal();
    ASSERT_TRUE(encoded) << encoded.error().text();
    // Size() is worked out apart from the writing. For a Node, sizeAt adds up the bytes while
    // writeAt produces them, and a change to one without the other shows up here.
    ASSERT_EQ(encoded->size(), message.Size());
    // Has to be a new record in each round. Decoding a Node or Predicate merges into what is
    // there, so children left from an earlier round would stay in the list.
    Ours back;
    Error err = back.Unmarshal(*encoded);
    ASSERT_FALSE(err) << err.text();
    // Bytes, not ==: NaN values are kept bit for bit but never equal.
    ASSERT_EQ(hex(back.Marshal().value()), hex(*encoded));
  }
}

TYPED_TEST(Differential, GeneratedClassesReadOurBytes) {
  using Ours = typename TypeParam::ours;
  using Generated = typename TypeParam::generated;
  // Asks for valid UTF-8 strings, as these bytes go on to the protobuf runtime and not just back
  // to our own codec.
  testing::RandomRecords random(2, /*validUtf8=*/true);
  for (int i = 0; i < kRounds; ++i) {
    auto encoded = random.make<Ours>().Marshal();
    ASSERT_TRUE(encoded);
    Generated theirs;
    ASSERT_TRUE(theirs.ParseFromString(*encoded)) << hex(*encoded);
    // Comparing whole encodings demands more than equal values: field order, left-out zero values
    // and the form of lists have to agree as well.
    ASSERT_EQ(hex(deterministicBytes(theirs)), hex(*encoded));
  }
}

// The opposite direction: the generated class is filled and encoded first, and our record has to
// read those bytes and write the same ones again.
TYPED_TEST(Differential, WeReadTheGeneratedClassesBytes) {
  using Ours = typename TypeParam::ours;
  using Generated = typename TypeParam::generated;
  protocodec::testing::RandomMessage random(3);
  for (int i = 0; i < kRounds; ++i) {
    Generated theirs;
    random.fill(theirs);
    std::string encoded = deterministicBytes(theirs);
    Ours ours;
    Error err = ours.Unmarshal(encoded);
    ASSERT_FALSE(err) << err.text() << " in " << hex(encoded);
    ASSERT_EQ(hex(ours.Marshal().value()), hex(encoded));
    // A difference in text is reported and the rounds go on, whereas a failed ASSERT above ends
    // the test for this pair.
    EXPECT_EQ(ours.String(), theirs.ShortDebugString());
  }
}

// Numeric lists sent packed and unpacked in random runs decode to the same
// list as the packed form we write.
TEST(MixedListForms, DecodeAsTheirElementsInOrder) {
  // A protobuf reader has to accept both forms of a repeated number, even mixed in one message.
  // The list 1, 2, 3 may come as a packed run of 1 and 2 followed by a single 3, and must still
  // decode in that order.
  testing::RandomRecords random(4);
  for (int i = 0; i < kRounds; ++i) {
    auto floats = random.make<ReadResponse_FloatPointsFrame>();
    ReadResponse_FloatPointsFrame floatsBack;
    ASSERT_FALSE(floatsBack.Unmarshal(random.mixedForms(floats)));
    // Floats are compared through their encodings because a NaN in the list would make == fail on
    // identical records. The integer, unsigned and boolean lists below have no such value and use
    // == directly.
    EXPECT_EQ(hex(floatsBack.Marshal().value()), hex(floats.Marshal().value()));

    auto integers = random.make<ReadResponse_IntegerPointsFrame>();
    ReadResponse_IntegerPointsFrame integersBack;
    ASSERT_FALSE(integersBack.Unmarshal(random.mixedForms(integers)));
    EXPECT_TRUE(integersBack == integers);

    auto unsigneds = random.make<ReadResponse_UnsignedPointsFrame>();
    ReadResponse_UnsignedPointsFrame unsignedsBack;
    ASSERT_FALSE(unsignedsBack.Unmarshal(random.mixedForms(unsigneds)));
    EXPECT_TRUE(unsignedsBack == unsigneds);

    auto booleans = random.make<ReadResponse_BooleanPointsFrame>();
    ReadResponse_BooleanPointsFrame booleansBack;
    ASSERT_FALSE(booleansBack.Unmarshal(random.mixedForms(booleans)));
    EXPECT_TRUE(booleansBack == booleans);
  }
}

}  // namespace
}  // namespace korvand::storage::reads::datatypes
