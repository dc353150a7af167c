// The envelope of every Raft log entry (`Command`) and the answer to one
// executed command (`Response`), without the generated schema headers.
//
// An envelope carries a `type`, an optional `version` and one payload: the
// command message of that type, in the extension field numbered 100 + type.
// The encoder writes the payload first, then the type, then the version, so
// that every meta node and data node sees the same bytes. The decoder reads
// the type as a plain 32-bit number (any value decodes; the state machine
// decides what to do with it) and keeps the payload in wire form until it is
// read, so that a payload lacking a required field fails only when applied.
//
// Everything here is a pure function or an immutable value: safe from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace google::protobuf {
class Message;
}

namespace korvand::meta::internal {

// The kinds of change. Each name is the name of its payload message; values
// 1, 2, 19 and 20 are not defined. A decoded envelope may hold any value.
enum class CommandType : int32_t {
  CreateDatabaseCommand = 3,
  DropDatabaseCommand = 4,
  CreateRetentionPolicyCommand = 5,
  DropRetentionPolicyCommand = 6,
  SetDefaultRetentionPolicyCommand = 7,
  UpdateRetentionPolicyCommand = 8,
  CreateShardGroupCommand = 9,
  DeleteShardGroupCommand = 10,
  CreateContinuousQueryCommand = 11,
  DropContinuousQueryCommand = 12,
  CreateUserCommand = 13,
  DropUserCommand = 14,
  UpdateUserCommand = 15,
  SetPrivilegeCommand = 16,
  SetDataCommand = 17,
  SetAdminPrivilegeCommand = 18,
  CreateSubscriptionCommand = 21,
  DropSubscriptionCommand = 22,
  RemovePeerCommand = 23,
  CreateMetaNodeCommand = 24,
  CreateDataNodeCommand = 25,
  UpdateDataNodeCommand = 26,
  DeleteMetaNodeCommand = 27,
  DeleteDataNodeCommand = 28,
  SetMetaNodeCommand = 29,
  DropShardCommand = 30,
  SetUserPasswordCommand = 31,
  CreateRoleCommand = 32,
  AddRoleUsersCommand = 33,
  RemoveRoleUsersCommand = 34,
  AddRolePermissionsCommand = 35,
  RemoveRolePermissionsCommand = 36,
  AddUserPermissionsCommand = 37,
  RemoveUserPermissionsCommand = 38,
  DropRoleCommand = 39,
  AddShardOwnerCommand = 40,
  RemoveShardOwnerCommand = 41,
  AddPendingShardOwnerCommand = 42,
  RemovePendingShardOwnerCommand = 43,
  CommitPendingShardOwnerCommand = 44,
  TruncateShardGroupsCommand = 45,
  ChangeRoleNameCommand = 46,
  ImportDataCommand = 47,
  CreateBalancedShardGroupCommand = 48,
  CASDataCommand = 49,
  PruneShardGroupsCommand = 50,
  CreateGrantCommand = 51,
  CreateRestrictionCommand = 52,
  DeleteGrantCommand = 53,
  DeleteRestrictionCommand = 54,
  UpdateGrantCommand = 55,
  UpdateRestrictionCommand = 56,
  SetLDAPConfigCommand = 57,
};

// The payload of a type sits in the extension field numbered this + type.
inline constexpr int32_t kPayloadFieldBase = 100;

// Reading a payload that the envelope does not carry.
inline const ErrorDef ErrMissingPayload{"proto: missing extension"};

// True when `type` names a payload message.
bool isCommandType(int32_t type);

// The type's name, or its decimal digits when it has none (the text form of
// the type in messages and logs).
std::string commandTypeName(int32_t type);

// The type from its JSON form: a name in double quotes, or a number. A name
// outside the table is refused; any 32-bit number is accepted.
Result<int32_t> commandTypeFromJSON(std::string_view token);

// A new, empty payload message for `type`, or nullptr when the type has none.
std::unique_ptr<google::protobuf::Message> newCommandPayload(int32_t type);

// Encodes an envelope: payload, then type, then the version when given.
// Fails when the payload lacks a required field, naming it. A payload that
// is not the message of `type` is a programming error: the process aborts.
Result<std::string> encodeCommand(CommandType type, std::optional<uint32_t> version,
                                  const google::protobuf::Message& payload);

// A decoded envelope. The payload stays in wire form until `readPayload`.
class Command {
 public:
  // Fails on malformed bytes and on a missing `type`. Fields of other numbers
  // (other extensions included) are skipped without being decoded.
  static Result<Command> decode(std::string_view bytes);

  // The type as it was written, also a value without a name.
  CommandType type() const { return type_; }
  int32_t typeValue() const { return static_cast<int32_t>(type_); }
  // The version, or 1 when the envelope carries none.
  uint32_t version() const { return version_.value_or(1); }
  bool hasVersion() const { return version_.has_value(); }
  // The revision of the command's meaning: 1 for versions below 2, else 2.
  int revision() const { return version() >= 2 ? 2 : 1; }
  // When the leader submitted the entry (signed Unix nanoseconds), if the
  // envelope says.
  std::optional<int64_t> time() const { return time_; }

  // The payload's wire bytes, or nullopt when the envelope has no field
  // 100 + type.
  const std::optional<std::string>& payload() const { return payload_; }

  // Clears `message` and decodes the payload into it. Fails with
  // ErrMissingPayload when there is none, and with the decoder's error on
  // malformed bytes or a missing required field. `message` must be the
  // payload message of `type()`; anything else aborts the process.
  Error readPayload(google::protobuf::Message& message) const;

 private:
  CommandType type_ = CommandType::CreateDatabaseCommand;
  std::optional<uint32_t> version_;
  std::optional<int64_t> time_;
  std::optional<std::string> payload_;
};

// Appends the submission time (field 3) to encoded envelope bytes; a time
// already there is superseded, as the last occurrence of a field wins.
void appendCommandTime(std::string& command, int64_t unixNanos);

// The answer to one posted envelope. `OK` is false on the wire also when the
// command succeeded: readers decide by `Error`.
struct Response {
  bool OK = false;
  // The store's refusal or failure; empty on success.
  std::string Error;
  // The last index applied on the answering node when the answer was built.
  uint64_t Index = 0;
};

// OK false, the error text when not empty, then the index: a successful
// answer at index 42 is 08 00 18 2A.
std::string encodeResponse(std::string_view error, uint64_t index);

// Fails on malformed bytes and on a missing `OK`.
Result<Response> decodeResponse(std::string_view bytes);

}  // namespace korvand::meta::internal
