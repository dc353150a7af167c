/*
 * Encodes and decodes command envelopes and responses, writing the envelope's few fields by hand
 * and leaving the payload to the protobuf runtime. A table built on first use maps a type number
 * to its payload extension; the type checks, the payload factory, the encoder and readPayload rest
 * on it. On the way out, encodeCommand builds the bytes and appendCommandTime may add a time at
 * their end. On the way in, Command::decode picks the payload bytes that belong to the type, and
 * readPayload parses them later into a message the caller supplies.
 */
#include "meta/internal/envelope.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "meta/internal/meta.pb.h"
#include "pkg/protowire/message.h"
#include "pkg/protowire/wire.h"

namespace korvand::meta::internal {
namespace {

namespace pb = google::protobuf;

using protowire::kWireLengthDelimited;
using protowire::kWireVarint;

// These bounds size the table in payloadExtension. A type added after 57 needs kLastType raised as
// well, or it is treated as having no payload.
constexpr int32_t kFirstType = 3;
constexpr int32_t kLastType = 57;

// The light enumeration mirrors the generated one value for value.
#define KORVAND_MIRRORS(name) \
  static_assert(static_cast<int32_t>(CommandType::name) == pinternal::Command::name, #name)
KORVAND_MIRRORS(CreateDatabaseCommand);
KORVAND_MIRRORS(DropDatabaseCommand);
KORVAND_MIRRORS(CreateRetentionPolicyCommand);
KORVAND_MIRRORS(DropRetentionPolicyCommand);
KORVAND_MIRRORS(SetDefaultRetentionPolicyCommand);
KORVAND_MIRRORS(UpdateRetentionPolicyCommand);
KORVAND_MIRRORS(CreateShardGroupCommand);
KORVAND_MIRRORS(DeleteShardGroupCommand);
KORVAND_MIRRORS(CreateContinuousQueryCommand);
KORVAND_MIRRORS(DropContinuousQueryCommand);
KORVAND_MIRRORS(CreateUserCommand);
KORVAND_MIRRORS(DropUserCommand);
KORVAND_MIRRORS(UpdateUserCommand);
KORVAND_MIRRORS(SetPrivilegeCommand);
KORVAND_MIRRORS(SetDataCommand);
KORVAND_MIRRORS(SetAdminPrivilegeCommand);
KORVAND_MIRRORS(CreateSubscriptionCommand);
KORVAND_MIRRORS(DropSubscriptionCommand);
KORVAND_MIRRORS(RemovePeerCommand);
KORVAND_MIRRORS(CreateMetaNodeCommand);
KORVAND_MIRRORS(CreateDataNodeCommand);
KORVAND_MIRRORS(UpdateDataNodeCommand);
KORVAND_MIRRORS(DeleteMetaNodeCommand);
KORVAND_MIRRORS(DeleteDataNodeCommand);
KORVAND_MIRRORS(SetMetaNodeCommand);
KORVAND_MIRRORS(DropShardCommand);
KORVAND_MIRRORS(SetUserPasswordCommand);
KORVAND_MIRRORS(CreateRoleCommand);
KORVAND_MIRRORS(AddRoleUsersCommand);
KORVAND_MIRRORS(RemoveRoleUsersCommand);
KORVAND_MIRRORS(AddRolePermissionsCommand);
KORVAND_MIRRORS(RemoveRolePermissionsCommand);
KORVAND_MIRRORS(AddUserPermissionsCommand);
KORVAND_MIRRORS(RemoveUserPermissionsCommand);
KORVAND_MIRRORS(DropRoleCommand);
KORVAND_MIRRORS(AddShardOwnerCommand);
KORVAND_MIRRORS(RemoveShardOwnerCommand);
KORVAND_MIRRORS(AddPendingShardOwnerCommand);
KORVAND_MIRRORS(RemovePendingShardOwnerCommand);
KORVAND_MIRRORS(CommitPendingShardOwnerCommand);
KORVAND_MIRRORS(TruncateShardGroupsCommand);
KORVAND_MIRRORS(ChangeRoleNameCommand);
KORVAND_MIRRORS(ImportDataCommand);
KORVAND_MIRRORS(CreateBalancedShardGroupCommand);
KORVAND_MIRRORS(CASDataCommand);
KORVAND_MIRRORS(PruneShardGroupsCommand);
KORVAND_MIRRORS(CreateGrantCommand);
KORVAND_MIRRORS(CreateRestrictionCommand);
KORVAND_MIRRORS(DeleteGrantCommand);
KORVAND_MIRRORS(DeleteRestrictionCommand);
KORVAND_MIRRORS(UpdateGrantCommand);
KORVAND_MIRRORS(UpdateRestrictionCommand);
KORVAND_MIRRORS(SetLDAPConfigCommand);
#undef KORVAND_MIRRORS

// The payload extension of every type, looked up once; null where a value
// has no name.
const pb::FieldDescriptor* payloadExtension(int32_t type) {
  // Initialization of a local static runs once even when threads race to it, and the table is not
  // written afterwards, so lookups need no lock.
  static const auto table = [] {
    std::array<const pb::FieldDescriptor*, kLastType + 1> out{};
    const pb::DescriptorPool* pool = pinternal::Command::descriptor()->file()->pool();
    for (int32_t t = kFirstType; t <= kLastType; ++t) {
      // Numbers without a name, such as 19 and 20, keep the null that the array started with.
      if (!pinternal::Command_Type_IsValid(t)) continue;
      out[t] = pool->FindExtensionByNumber(pinternal::Command::descriptor(), kPayloadFieldBase + t);
    }
    return out;
  }();
  // The type may come straight from decoded bytes and be negative or huge, so the bounds are
  // tested before it is used as an index.
  if (type < kFirstType || type > kLastType) return nullptr;
  return table[type];
}

[[noreturn]] void payloadMismatch(const pb::Message& payload, int32_t type) {
  std::fprintf(stderr, "payload %s does not match command type %s\n", payload.GetTypeName().c_str(),
               commandTypeName(type).c_str());
  std::abort();
}

const pb::FieldDescriptor* extensionFor(const pb::Message& payload, int32_t type) {
  const pb::FieldDescriptor* extension = payloadExtension(type);
  // Descriptors are compared by address, so the payload has to be a generated message, or at least
  // share the generated pool; an equal schema built in another pool does not match.
  if (extension == nullptr || extension->message_type() != payload.GetDescriptor()) {
    payloadMismatch(payload, type);
  }
  return extension;
}

}  // namespace

bool isCommandType(int32_t type) { return payloadExtension(type) != nullptr; }

std::string commandTypeName(int32_t type) {
  if (pinternal::Command_Type_IsValid(type)) {
    return pinternal::Command_Type_Name(static_cast<pinternal::Command_Type>(type));
  }
  return std::to_string(type);
}

Result<int32_t> commandTypeFromJSON(std::string_view token) {
  // With exceptions off, bad JSON, an empty token included, yields a discarded value. It is
  // neither a string nor an integer and so ends at the last error below.
  nlohmann::json value = nlohmann::json::parse(token, nullptr, /*allow_exceptions=*/false);
  if (value.is_string()) {
    pinternal::Command_Type type{};
    // A string is looked up as a name and nothing else, so "30" in quotes is refused while a bare
    // 30 is accepted.
    if (!pinternal::Command_Type_Parse(value.get_ref<const std::string&>(), &type)) {
      return fail(errorf("unrecognized enum Command_Type value {}", token));
    }
    return static_cast<int32_t>(type);
  }
  if (value.is_number_integer()) {
    // The parser stores non-negative integers as unsigned and negative ones as signed. Each kind
    // is tested against the 32-bit range in its own type before it is narrowed: 2147483648 is
    // refused, -2 passes.
    if (value.is_number_unsigned()) {
      auto number = value.get<uint64_t>();
      if (number <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return static_cast<int32_t>(number);
    } else {
      auto number = value.get<int64_t>();
      if (number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()) {
        return static_cast<int32_t>(number);
      }
    }
  }
  return fail(errorf("cannot unmarshal {} into Command_Type", token));
}

std::unique_ptr<pb::Message> newCommandPayload(int32_t type) {
  const pb::FieldDescriptor* extension = payloadExtension(type);
  if (extension == nullptr) return nullptr;
  // The factory owns the prototype; New makes a separate message, which the caller owns.
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(extension->message_type());
  return std::unique_ptr<pb::Message>(prototype->New());
}

Result<std::string> encodeCommand(CommandType type, std::optional<uint32_t> version, const pb::Message& payload) {
  auto typeValue = static_cast<int32_t>(type);
  // Runs before any encoding, so a mismatched payload aborts the process instead of producing
  // bytes under the wrong field number.
  const pb::FieldDescriptor* extension = extensionFor(payload, typeValue);
  auto body = protowire::marshal(payload);
  if (!body) return fail(body.error());

  std::string out;
  // Beyond the payload there are at most 2 bytes of key, 5 of length, 2 for the type and 6 for the
  // version, 15 in all, which the 20 spare bytes cover.
  out.reserve(body->size() + 20);
  {
    // The string stream enlarges `out` ahead of the writes, and the coded stream gives back the
    // unused tail when it is destroyed. The block must therefore end before `out` is returned.
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    // Type 30 gives field 130, and 130 << 3 | 2 is 1042, written as 92 08.
    coded.WriteTag(static_cast<uint32_t>(extension->number()) << 3 | kWireLengthDelimited);
    coded.WriteVarint32(static_cast<uint32_t>(body->size()));
    coded.WriteString(*body);
    coded.WriteTag(1 << 3 | kWireVarint);
    // Negative values take ten bytes, as the runtime writes a 32-bit enum.
    coded.WriteVarint64(static_cast<uint64_t>(static_cast<int64_t>(typeValue)));
    if (version) {
      coded.WriteTag(2 << 3 | kWireVarint);
      coded.WriteVarint32(*version);
    }
  }
  return out;
}

Result<Command> Command::decode(std::string_view bytes) {
  // Only the top level is interpreted; payloads and unknown fields are taken
  // as opaque bytes.
  protowire::Reader reader(bytes);
  std::optional<int32_t> type;
  std::optional<uint32_t> version;
  std::optional<int64_t> time;
  // Candidate payloads: which one counts is known only once the last `type`
  // has been read.
  std::vector<std::pair<uint64_t, std::string_view>> extensions;

  while (!reader.atEnd()) {
    auto field = reader.key();
    if (!field) return fail(field.error());
    auto [number, wireType] = *field;
    // A field numbered 1, 2 or 3 with another wire type falls through to the skip below: 0a 01 1e
    // leaves the type unset, and the decode then fails.
    if (number == 1 && wireType == kWireVarint) {
      auto value = reader.varint();
      if (!value) return fail(value.error());
      // Keeping the low 32 bits turns a ten-byte negative varint back into its negative value;
      // 2^32 + 1 becomes 1.
      type = static_cast<int32_t>(static_cast<uint32_t>(*value));
    } else if (number == 2 && wireType == kWireVarint) {
      auto value = reader.varint();
      if (!value) return fail(value.error());
      version = static_cast<uint32_t>(*value);
    } else if (number == 3 && wireType == kWireVarint) {
      auto value = reader.varint();
      if (!value) return fail(value.error());
      time = static_cast<int64_t>(*value);
    } else if (number >= static_cast<uint64_t>(kPayloadFieldBase) && wireType == kWireLengthDelimited) {
      auto body = reader.lengthDelimited();
      if (!body) return fail(body.error());
      // Just views are collected; the bytes are copied further down, and then only for the field
      // that matches the type.
      extensions.emplace_back(number, *body);
    } else if (Error err = reader.skip(*field)) {
      return fail(err);
    }
  }
  if (!type) return fail(Error::message("proto: required field \"type\" not set"));

  Command command;
  command.type_ = static_cast<CommandType>(*type);
  command.version_ = version;
  command.time_ = time;
  // A message field that occurs more than once is the merge of all its
  // occurrences, which on the wire is their concatenation.
  int64_t payloadField = int64_t{kPayloadFieldBase} + *type;
  // The field number is summed in 64 bits because the type can be any 32-bit value: 2147483647 +
  // 100 would overflow an int32_t. A negative type gives a number below 100, which no collected
  // field has.
  for (const auto& [number, body] : extensions) {
    if (static_cast<int64_t>(number) != payloadField) continue;
    // Emplacing before the append keeps a payload of length zero distinct from an absent one.
    if (!command.payload_) command.payload_.emplace();
    command.payload_->append(body);
  }
  return command;
}

// Adds to the end without decoding what is there, so `command` must already be a complete
// envelope. The bytes are final once the streams are destroyed on return; -5 adds the key 18 and
// ten bytes of value.
void appendCommandTime(std::string& command, int64_t unixNanos) {
  pb::io::StringOutputStream stream(&command);
  pb::io::CodedOutputStream coded(&stream);
  coded.WriteTag(3 << 3 | kWireVarint);
  coded.WriteVarint64(static_cast<uint64_t>(unixNanos));
}

Error Command::readPayload(pb::Message& message) const {
  // Called for its check alone. It comes before the test for a payload, so a wrong message aborts
  // even when the envelope carries none. A decoded type without a payload message, such as 19,
  // aborts too, and callers must rule it out first.
  extensionFor(message, typeValue());
  if (!payload_) return ErrMissingPayload;
  return protowire::unmarshal(*payload_, message);
}

std::string encodeResponse(std::string_view error, uint64_t index) {
  pinternal::Response response;
  // `ok` is a required field, so it has to be set explicitly to reach the wire as 08 00; leaving
  // it at its default would omit it and make decodeResponse fail.
  response.set_ok(false);
  if (!error.empty()) response.set_error(std::string(error));
  response.set_index(index);
  return response.SerializeAsString();
}

Result<Response> decodeResponse(std::string_view bytes) {
  pinternal::Response message;
  if (Error err = protowire::unmarshal(bytes, message)) return fail(err);
  // An absent error reads as an empty string and an absent index as 0.
  return Response{message.ok(), message.error(), message.index()};
}

}  // namespace korvand::meta::internal
