/*
 * Pins the wire form of command envelopes and responses, byte by byte where nodes must agree on
 * it. Payloads are encoded with encodeCommand, decoded with Command::decode and read back with
 * readPayload, and the generated protobuf classes serve as a second, independent reader and writer
 * of the same bytes. Hand-written hex strings cover what the encoder does not produce, such as
 * repeated types, misplaced payloads and truncated input. A recurring theme is which stage must
 * fail: the envelope decode, or the later reading of the payload.
 */
#include "meta/internal/envelope.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "meta/internal/meta.pb.h"
#include "services/meta/internal/testing/messages.h"

namespace korvand::meta::internal {
namespace {

namespace pb = google::protobuf;
using services::meta::internal::testing::fillEveryField;
using services::meta::internal::testing::hex;
using services::meta::internal::testing::toHex;

// A failure is recorded but does not stop the test, which then goes on with an empty string.
std::string encodeOrDie(CommandType type, std::optional<uint32_t> version, const pb::Message& payload) {
  auto out = encodeCommand(type, version, payload);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().str());
  return out.value_or("");
}

// On failure the test continues with a default Command, which has type CreateDatabaseCommand and
// no payload.
Command decodeOrDie(std::string_view bytes) {
  auto command = Command::decode(bytes);
  EXPECT_TRUE(command.has_value()) << (command ? "" : command.error().str());
  return command.value_or(Command{});
}

pinternal::DropShardCommand dropShard(uint64_t id) {
  pinternal::DropShardCommand payload;
  payload.set_id(id);
  return payload;
}

// --- Fixed bytes -------------------------------------------------------------

TEST(EnvelopeBytes, DropShardAtVersionOneIsTheNineKnownBytes) {
  // In order: 92 08 is the key of field 130, 02 the payload length, 08 05 the ID 5, 08 1e the type
  // 30, and 10 01 the version 1.
  EXPECT_EQ(toHex(encodeOrDie(CommandType::DropShardCommand, 1, dropShard(5))), "92 08 02 08 05 08 1e 10 01");
}

TEST(EnvelopeBytes, AbsentVersionWritesNoFieldTwo) {
  // Decoded, these bytes also report version 1; hasVersion is what tells them from the nine above.
  EXPECT_EQ(toHex(encodeOrDie(CommandType::DropShardCommand, std::nullopt, dropShard(5))), "92 08 02 08 05 08 1e");
}

TEST(EnvelopeBytes, EncodingIsDeterministicAndPayloadComesFirst) {
  pinternal::CreateGrantCommand grant;
  fillEveryField(grant);
  std::string first = encodeOrDie(CommandType::CreateGrantCommand, 1, grant);
  EXPECT_EQ(first, encodeOrDie(CommandType::CreateGrantCommand, 1, grant));
  // Key of field 151, length-delimited: (151 << 3 | 2) as a varint.
  EXPECT_EQ(toHex(first.substr(0, 2)), "ba 09");
  // The envelope closes with type 51, which is 0x33, and version 1.
  EXPECT_EQ(toHex(first.substr(first.size() - 4)), "08 33 10 01");
}

// --- Every type through the codec ----------------------------------------------

TEST(EnvelopeRoundTrip, EveryTypeCarriesItsFullPayload) {
  int types = 0;
  // The range runs past both ends of the defined types, so that the gaps and the outside numbers
  // are seen to give no payload.
  for (int32_t type = 0; type <= 60; ++type) {
    std::unique_ptr<pb::Message> payload = newCommandPayload(type);
    if (!payload) continue;
    ++types;
    SCOPED_TRACE(commandTypeName(type));
    // The enumeration name and the payload message name must be the same word, as the type's text
    // form is used for both.
    EXPECT_EQ(payload->GetDescriptor()->name(), commandTypeName(type));
    fillEveryField(*payload);
    std::string bytes = encodeOrDie(static_cast<CommandType>(type), 2, *payload);

    Command command = decodeOrDie(bytes);
    EXPECT_EQ(command.typeValue(), type);
    EXPECT_EQ(command.version(), 2u);
    std::unique_ptr<pb::Message> read = newCommandPayload(type);
    // An Error is true when it holds a failure, so ASSERT_FALSE here means the read succeeded.
    ASSERT_FALSE(command.readPayload(*read));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*payload, *read)) << read->ShortDebugString();

    // The generated runtime reads the same bytes to the same extension.
    pinternal::Command generated;
    ASSERT_TRUE(generated.ParseFromString(bytes));
    const pb::FieldDescriptor* extension = generated.GetReflection()->FindKnownExtensionByNumber(100 + type);
    ASSERT_NE(extension, nullptr);
    EXPECT_TRUE(
        pb::util::MessageDifferencer::Equals(generated.GetReflection()->GetMessage(generated, extension), *payload));
  }
  // 3 to 57 is 55 numbers, less the undefined 19 and 20. Adding a type changes this count and the
  // one in NamesAndTheirTextForm.
  EXPECT_EQ(types, 53);
}

TEST(EnvelopeRoundTrip, DecodesWhatTheGeneratedEncoderWrites) {
  // The generated encoder writes fields by number, so the type comes before the payload, the
  // reverse of encodeCommand. The decoder must accept either order.
  pinternal::Command generated;
  generated.set_type(pinternal::Command::AddShardOwnerCommand);
  auto* payload = generated.MutableExtension(pinternal::AddShardOwnerCommand::command);
  payload->set_id(9);
  payload->set_nodeid(4);
  Command command = decodeOrDie(generated.SerializeAsString());
  EXPECT_EQ(command.type(), CommandType::AddShardOwnerCommand);
  EXPECT_FALSE(command.hasVersion());
  pinternal::AddShardOwnerCommand read;
  ASSERT_FALSE(command.readPayload(read));
  EXPECT_EQ(read.id(), 9u);
  EXPECT_EQ(read.nodeid(), 4u);
}

// --- Submission time ---------------------------------------------------------

TEST(EnvelopeTime, AppendedAfterThePayloadAndReadBack) {
  std::string bytes = encodeOrDie(CommandType::DropShardCommand, std::nullopt, dropShard(5));
  EXPECT_FALSE(decodeOrDie(bytes).time().has_value());
  appendCommandTime(bytes, 1'700'000'000'123'456'789);
  EXPECT_EQ(decodeOrDie(bytes).time(), 1'700'000'000'123'456'789);
  // The seven bytes of the original envelope stay untouched at the front; the time is purely an
  // addition.
  EXPECT_EQ(toHex(bytes.substr(0, 7)), "92 08 02 08 05 08 1e");
  // Before 1970 the time is negative and takes ten bytes; the last one wins.
  appendCommandTime(bytes, -5);
  EXPECT_EQ(decodeOrDie(bytes).time(), -5);
  // The generated runtime reads the same field.
  pinternal::Command generated;
  ASSERT_TRUE(generated.ParseFromString(bytes));
  EXPECT_EQ(generated.time(), -5);
  EXPECT_EQ(generated.GetExtension(pinternal::DropShardCommand::command).id(), 5u);
}

// --- Versions ----------------------------------------------------------------

TEST(EnvelopeVersion, BelowTwoIsRevisionOneAndTwoOrMoreIsRevisionTwo) {
  struct Case {
    std::optional<uint32_t> written;
    uint32_t version;
    int revision;
  };
  // A written 0 is reported as version 0, not as the default 1, yet it still means revision 1. The
  // largest value checks that the version is handled as unsigned.
  for (Case c : {Case{std::nullopt, 1, 1}, Case{0, 0, 1}, Case{1, 1, 1}, Case{2, 2, 2}, Case{7, 7, 2},
                 Case{std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max(), 2}}) {
    Command command = decodeOrDie(encodeOrDie(CommandType::DeleteDataNodeCommand, c.written, [] {
      pinternal::DeleteDataNodeCommand payload;
      payload.set_id(3);
      return payload;
    }()));
    EXPECT_EQ(command.hasVersion(), c.written.has_value());
    EXPECT_EQ(command.version(), c.version);
    EXPECT_EQ(command.revision(), c.revision);
  }
}

// --- Types that name no payload ----------------------------------------------

TEST(EnvelopeType, AnyThirtyTwoBitValueDecodes) {
  struct Case {
    const char* bytes;
    int32_t type;
  };
  // Type 23 has a payload message but none is present here, and that too must decode. The smallest
  // value takes ten bytes because it is sign-extended to 64 bits. In the last case the varint is
  // 2^32 + 1, whose low 32 bits are 1.
  for (Case c : {Case{"08 01", 1}, Case{"08 13", 19}, Case{"08 17", 23}, Case{"08 3c", 60}, Case{"08 00", 0},
                 Case{"08 ff ff ff ff 07", std::numeric_limits<int32_t>::max()},
                 Case{"08 80 80 80 80 f8 ff ff ff ff 01", std::numeric_limits<int32_t>::min()},
                 // Wider varints keep their low 32 bits, as the runtime does.
                 Case{"08 81 80 80 80 10", 1}}) {
    SCOPED_TRACE(c.bytes);
    Command command = decodeOrDie(hex(c.bytes));
    EXPECT_EQ(command.typeValue(), c.type);
    EXPECT_FALSE(command.payload().has_value());
  }
}

TEST(EnvelopeType, MissingTypeFailsTheDecode) {
  // In turn: nothing at all, a version alone, a payload alone, and field 1 written as
  // length-delimited, which is skipped and so does not count as a type.
  for (const char* bytes : {"", "10 01", "92 08 02 08 05", "0a 01 1e"}) {
    SCOPED_TRACE(bytes);
    auto command = Command::decode(hex(bytes));
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(command.error().str(), "proto: required field \"type\" not set");
  }
}

TEST(EnvelopeType, LastTypeWinsAndSelectsThePayload) {
  // Payloads for types 30 and 28 both present; the later type 28 counts.
  Command command = decodeOrDie(hex("92 08 02 08 05 82 08 02 08 06 08 1e 08 1c"));
  EXPECT_EQ(command.type(), CommandType::DeleteDataNodeCommand);
  pinternal::DeleteDataNodeCommand payload;
  ASSERT_FALSE(command.readPayload(payload));
  // The 6 comes from field 128, which belongs to type 28; the 5 in field 130 is dropped with the
  // type that was overridden.
  EXPECT_EQ(payload.id(), 6u);
}

TEST(EnvelopeType, NamesAndTheirTextForm) {
  int named = 0;
  // Starting below zero and ending beyond 57 also exercises the bounds check in front of the
  // table.
  for (int32_t type = -5; type <= 70; ++type) named += isCommandType(type) ? 1 : 0;
  EXPECT_EQ(named, 53);
  for (int32_t type : {1, 2, 19, 20, 58}) EXPECT_FALSE(isCommandType(type)) << type;
  EXPECT_EQ(commandTypeName(30), "DropShardCommand");
  EXPECT_EQ(commandTypeName(57), "SetLDAPConfigCommand");
  EXPECT_EQ(commandTypeName(19), "19");
  EXPECT_EQ(commandTypeName(-7), "-7");
}

TEST(EnvelopeType, JsonFormIsAQuotedNameOrANumber) {
  struct Case {
    std::string_view token;
    std::optional<int32_t> type;
  };
  // The refusals differ in kind: "30" in quotes is looked up as a name, 2147483648 is one above
  // the 32-bit maximum, 1.5 and true are not integers, and the empty token is not JSON.
  for (Case c : {Case{R"("DropShardCommand")", 30}, Case{"30", 30}, Case{"19", 19}, Case{"-2", -2},
                 Case{R"("CASDataCommand")", 49}, Case{R"("NoSuchCommand")", std::nullopt},
                 Case{R"("30")", std::nullopt}, Case{"2147483648", std::nullopt}, Case{"1.5", std::nullopt},
                 Case{"true", std::nullopt}, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.token);
    auto type = commandTypeFromJSON(c.token);
    ASSERT_EQ(type.has_value(), c.type.has_value()) << (type ? "" : type.error().str());
    if (type) {
      EXPECT_EQ(*type, *c.type);
    }
  }
}

// --- Payloads ----------------------------------------------------------------

TEST(EnvelopePayload, MissingRequiredFieldPassesDecodeAndFailsRead) {
  // DropShardCommand without its ID: an empty payload at field 130.
  Command command = decodeOrDie(hex("92 08 00 08 1e 10 01"));
  // Length zero still counts as a payload, so the read must complain about the missing ID and not
  // return ErrMissingPayload.
  ASSERT_TRUE(command.payload().has_value());
  pinternal::DropShardCommand payload;
  Error err = command.readPayload(payload);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.str(), "proto: required field \"ID\" not set");
}

TEST(EnvelopePayload, MalformedPayloadPassesDecodeAndFailsRead) {
  // The payload length is right, but its two bytes, 08 ff, hold a varint that never ends. The
  // envelope decode does not look inside and passes.
  Command command = decodeOrDie(hex("92 08 02 08 ff 08 1e"));
  pinternal::DropShardCommand payload;
  EXPECT_TRUE(command.readPayload(payload));
}

TEST(EnvelopePayload, PayloadAtAnotherNumberIsAbsent) {
  // A DropShardCommand payload under type 28's number: decodes, carries none.
  Command command = decodeOrDie(hex("82 08 02 08 05 08 1e 10 01"));
  // Type 30 looks for field 130, and 82 08 is the key of field 128.
  EXPECT_FALSE(command.payload().has_value());
  pinternal::DropShardCommand payload;
  EXPECT_TRUE(command.readPayload(payload).is(ErrMissingPayload));
}

TEST(EnvelopePayload, RepeatedOccurrencesMerge) {
  // Two AddRoleUsersCommand payloads: the name is the later one, the users
  // are both lists in order.
  pinternal::AddRoleUsersCommand first, second;
  first.set_name("a");
  first.add_users("u1");
  second.set_name("b");
  second.add_users("u2");
  std::string key = hex("aa 08");  // field 133, length-delimited
  // Casting a size to one char makes a valid length prefix only below 128, where a varint is a
  // single byte; these messages are far shorter. The type, 08 21 for 33, comes last, so both
  // payloads are read before the decoder knows that they count.
  std::string bytes = key + static_cast<char>(first.ByteSizeLong()) + first.SerializeAsString() + key +
                      static_cast<char>(second.ByteSizeLong()) + second.SerializeAsString() + hex("08 21");
  Command command = decodeOrDie(bytes);
  pinternal::AddRoleUsersCommand read;
  ASSERT_FALSE(command.readPayload(read));
  EXPECT_EQ(read.name(), "b");
  ASSERT_EQ(read.users_size(), 2);
  EXPECT_EQ(read.users(0), "u1");
  EXPECT_EQ(read.users(1), "u2");
}

TEST(EnvelopePayload, EncodeRefusesMissingRequiredFieldsAtAnyDepth) {
  pinternal::DropShardCommand empty;
  auto out = encodeCommand(CommandType::DropShardCommand, 1, empty);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().str(), "proto: required field \"ID\" not set");

  pinternal::CreateGrantCommand grant;
  // Database is set and Measurement is not, so the check has to descend into the selector, and the
  // error gives the dotted path to the field.
  grant.mutable_selector()->mutable_database()->set_match("exact");
  grant.mutable_selector()->mutable_database()->set_value("db");
  out = encodeCommand(CommandType::CreateGrantCommand, std::nullopt, grant);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().str(), "proto: required field \"Selector.Measurement\" not set");
}

TEST(EnvelopePayload, UnknownPayloadFieldsTravelThrough) {
  pinternal::DropShardCommand payload;
  ASSERT_TRUE(payload.ParseFromString(hex("08 05 f8 01 09")));  // field 31 is not declared
  std::string bytes = encodeOrDie(CommandType::DropShardCommand, 1, payload);
  // f8 01 is the key of field 31 as a varint, with the value 9. Parsing keeps it as an unknown
  // field, and encoding must write it out again, so that a newer sender's field is not lost on the
  // way.
  EXPECT_EQ(*decodeOrDie(bytes).payload(), hex("08 05 f8 01 09"));
}

using EnvelopeDeathTest = ::testing::Test;

// Covers both places where a message meets a type, the encoder and readPayload. The expected texts
// are matched against what the dying child process prints to stderr. In the threadsafe style that
// child runs the test binary afresh instead of continuing from a fork, which suits a process that
// may have threads.
TEST(EnvelopeDeathTest, PayloadOfAnotherTypeIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)encodeCommand(CommandType::DeleteDataNodeCommand, 1, dropShard(5)),
               "payload pinternal.DropShardCommand does not match command type DeleteDataNodeCommand");
  Command command = decodeOrDie(hex("92 08 02 08 05 08 1e"));
  pinternal::DeleteDataNodeCommand wrong;
  EXPECT_DEATH((void)command.readPayload(wrong), "does not match command type DropShardCommand");
}

// --- Malformed envelopes --------------------------------------------------------

TEST(EnvelopeMalformed, RefusedWithTheDecoderMessage) {
  struct Case {
    const char* bytes;
    const char* error;
  };
  // The cases beginning with 08 1e have a valid type 30, so the error must come from what follows.
  // 92 08 05 announces five bytes where two remain. Ten continuation bytes make a varint longer
  // than the ten bytes allowed. 1b opens a group for field 3, while 24 closes one for field 4. The
  // key 80 80 80 80 10 is 2^32, hence field 2^29, one above the largest number protobuf permits.
  for (Case c : {
           Case{"08", "unexpected EOF"},
           Case{"08 80", "unexpected EOF"},
           Case{"92 08 05 08 05", "unexpected EOF"},
           Case{"92", "unexpected EOF"},
           Case{"08 1e 10 80 80 80 80 80 80 80 80 80 80 01", "proto: integer overflow"},
           Case{"08 1e 00", "proto: illegal tag 0 (wire type 0)"},
           Case{"08 1e 1e", "proto: can't skip unknown wire type 6"},
           Case{"08 1e 1f", "proto: can't skip unknown wire type 7"},
           Case{"08 1e 1c", "proto: can't skip unknown wire type 4"},
           Case{"08 1e 1b 08 01 24", "proto: mismatched end group"},
           Case{"08 1e 1b 08 01", "unexpected EOF"},
           Case{"08 1e 80 80 80 80 10 00", "proto: invalid field number 536870912"},
       }) {
    SCOPED_TRACE(c.bytes);
    auto command = Command::decode(hex(c.bytes));
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(command.error().str(), c.error);
  }
}

TEST(EnvelopeMalformed, UnknownFieldsOfEveryWireTypeAreSkipped) {
  // Fields 3 (varint), 4 (fixed64), 5 (bytes), 6 (group holding a varint),
  // 7 (fixed32), then type 30 and its payload.
  Command command =
      decodeOrDie(hex("18 05 21 01 02 03 04 05 06 07 08 2a 01 ff 33 08 01 34 3d 01 02 03 04 08 1e 92 08 02 08 05"));
  // Field 3 is the submission time, so the decoder takes it as 5; fields 4 to 7 go through the
  // skip. Losing count of a single byte in any of them would spoil the type and payload behind
  // them.
  EXPECT_EQ(command.type(), CommandType::DropShardCommand);
  pinternal::DropShardCommand payload;
  ASSERT_FALSE(command.readPayload(payload));
  EXPECT_EQ(payload.id(), 5u);
}

TEST(EnvelopeMalformed, DeeplyNestedGroupsAreRefusedNotRecursedWithoutEnd) {
  std::string bytes = hex("08 1e");
  // Each 1b opens another group and none is closed. The depth limit has to strike before the input
  // runs out, as the error would otherwise be "unexpected EOF".
  for (int i = 0; i < 200; ++i) bytes += hex("1b");
  auto command = Command::decode(bytes);
  ASSERT_FALSE(command.has_value());
  EXPECT_EQ(command.error().str(), "proto: exceeded maximum recursion depth");
}

// --- Response ----------------------------------------------------------------

TEST(ResponseBytes, FixedForms) {
  // 08 00 is OK false, and 18 2a is index 42. An empty error leaves field 2 out altogether, while
  // an index of 0 is still written, as the next line shows.
  EXPECT_EQ(toHex(encodeResponse("", 42)), "08 00 18 2a");
  EXPECT_EQ(toHex(encodeResponse("", 0)), "08 00 18 00");
  // 0e is 14, the length of the text.
  EXPECT_EQ(toHex(encodeResponse("node not found", 7)), "08 00 12 0e " + toHex("node not found") + " 18 07");
}

TEST(ResponseBytes, DecodeReadsBackAndRefusesMissingOK) {
  auto ok = decodeResponse(encodeResponse("", 42));
  ASSERT_TRUE(ok.has_value());
  // False although the command succeeded; the empty Error is what signals success.
  EXPECT_FALSE(ok->OK);
  EXPECT_EQ(ok->Error, "");
  EXPECT_EQ(ok->Index, 42u);

  auto refused = decodeResponse(encodeResponse("store not open", 3));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Error, "store not open");
  EXPECT_EQ(refused->Index, 3u);

  // OK is enough for a valid answer; the index then falls back to 0.
  auto minimal = decodeResponse(hex("08 01"));
  ASSERT_TRUE(minimal.has_value());
  EXPECT_TRUE(minimal->OK);
  EXPECT_EQ(minimal->Index, 0u);

  auto missing = decodeResponse(hex("18 2a"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().str(), "proto: required field \"OK\" not set");
  // The error text claims five bytes and one follows, so having OK does not save the answer.
  EXPECT_FALSE(decodeResponse(hex("08 00 12 05 ab")).has_value());
}

}  // namespace
}  // namespace korvand::meta::internal
