#include "meta/httpapi/names.h"

#include <algorithm>
#include <array>
#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "meta/internal/envelope.h"
#include "pkg/protowire/wire.h"
#include "pkg/strconv/utf8.h"
#include "services/meta/errors.h"
#include "services/meta/internal/meta.pb.h"

namespace korvand::meta::httpapi {
namespace {

namespace pb = google::protobuf;

// The fields of the command messages (and of the records they carry) that
// hold a name of a user, role, database, retention policy, continuous query
// or subscription.
constexpr std::array<std::string_view, 11> kNameFields = {
    "Name",     "NewName",         "OldName", "Database",    "Policy",           "RetentionPolicy",
    "Username", "NewDatabase",     "Users",   "Roles",       "NewRetentionPolicy"};

bool isNameField(const pb::FieldDescriptor& field) {
  return std::find(kNameFields.begin(), kNameFields.end(), field.name()) != kNameFields.end();
}

// Byte fields that hold an encoded policy record: its name is checked too.
const pb::Descriptor* policyRecordIn(const pb::FieldDescriptor& field) {
  if (field.type() != pb::FieldDescriptor::TYPE_BYTES) return nullptr;
  if (field.name() == "RetentionPolicy") return ::meta::RetentionPolicySpec::descriptor();
  if (field.name() == "DefaultRetentionPolicy") return ::meta::RetentionPolicyInfo::descriptor();
  return nullptr;
}

Error checkText(const pb::FieldDescriptor& field, std::string_view text) {
  if (isNameField(field)) return checkName(text);
  return strconv::validUTF8(text) ? Error{} : Error(ErrTextNotUTF8);
}

// Read from the wire form, not through the runtime's parser, which reports
// every string that is not UTF-8 on its own. Bytes that do not parse are
// left to the state machine's decoding, which refuses them.
Error checkMessage(std::string_view bytes, const pb::Descriptor& type, int depth) {
  if (depth > protowire::kMaxDepth) return {};
  protowire::Reader in(bytes);
  while (!in.atEnd()) {
    auto key = in.key();
    if (!key) return {};
    const pb::FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(key->number));
    bool text = field && field->type() == pb::FieldDescriptor::TYPE_STRING;
    const pb::Descriptor* nested = nullptr;
    if (field && field->type() == pb::FieldDescriptor::TYPE_MESSAGE) nested = field->message_type();
    if (field && !nested) nested = policyRecordIn(*field);
    if (key->wireType != protowire::kWireLengthDelimited || (!text && !nested)) {
      if (in.skip(*key)) return {};
      continue;
    }
    auto value = in.lengthDelimited();
    if (!value) return {};
    Error err = text ? checkText(*field, *value) : checkMessage(*value, *nested, depth + 1);
    if (err) return err;
  }
  return {};
}

}  // namespace

Error checkName(std::string_view name) {
  if (name.size() > kMaxNameLength) return services::meta::ErrNameTooLong;
  if (!strconv::validUTF8(name)) return ErrNameNotUTF8;
  if (name.find('\0') != std::string_view::npos) return ErrNameHoldsNUL;
  return {};
}

Error checkCommandNames(const internal::Command& command) {
  std::unique_ptr<pb::Message> payload = internal::newCommandPayload(command.typeValue());
  if (!payload || !command.payload()) return {};
  return checkMessage(*command.payload(), *payload->GetDescriptor(), 0);
}

}  // namespace korvand::meta::httpapi
