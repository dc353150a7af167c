// Decodes arbitrary bytes as a Raft log entry, the way the state machine and
// the replicated-command endpoint do, and checks the envelope codec against
// the generated parser of the same schema.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "fuzz/fuzz_check.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"

namespace {

namespace pb = google::protobuf;
using korvand::meta::internal::Command;
using korvand::meta::internal::commandTypeName;
using korvand::meta::internal::encodeCommand;
using korvand::meta::internal::newCommandPayload;

void checkAgainstGeneratedParser(std::string_view bytes, const korvand::Result<Command>& command) {
  // Field numbers beyond the largest the encoding allows are refused here,
  // while the generated parser reads such keys modulo 2^32: no comparison.
  if (!command && command.error().text().starts_with("proto: invalid field number")) return;
  pinternal::Command generated;
  bool parsed = generated.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()));
  // The generated parser keeps a type without a name as an unknown field,
  // where the envelope codec takes the last type whatever its value; the
  // two agree on the type whenever the last one has a name.
  if (parsed && generated.has_type()) {
    FUZZ_CHECK(command.has_value());
    if (pinternal::Command_Type_IsValid(command->typeValue())) FUZZ_CHECK(command->typeValue() == generated.type());
    FUZZ_CHECK(command->version() == generated.version());
  }
  // Bytes that the envelope codec finds malformed are malformed for the
  // generated parser too.
  if (!command && command.error().text() != "proto: required field \"type\" not set") {
    if (parsed) std::fprintf(stderr, "refused: %s\n", command.error().str().c_str());
    FUZZ_CHECK(!parsed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietProtobufLogs();

  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto command = Command::decode(bytes);
  checkAgainstGeneratedParser(bytes, command);
  if (!command) return 0;
  FUZZ_CHECK(!commandTypeName(command->typeValue()).empty());

  std::unique_ptr<pb::Message> payload = newCommandPayload(command->typeValue());
  if (!payload) return 0;
  if (command->readPayload(*payload)) return 0;

  // A payload that reads is complete, so it writes, and the envelope written
  // from it reads back to the same type, version and payload.
  std::optional<uint32_t> version;
  if (command->hasVersion()) version = command->version();
  auto again = encodeCommand(command->type(), version, *payload);
  FUZZ_CHECK(again.has_value());
  auto back = Command::decode(*again);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->typeValue() == command->typeValue());
  FUZZ_CHECK(back->hasVersion() == command->hasVersion() && back->version() == command->version());
  FUZZ_CHECK(back->payload().has_value() && *back->payload() == payload->SerializePartialAsString());
  return 0;
}
