/*
 * Encodes and decodes generated messages and turns the runtime's bare success or failure into an
 * error text. Encoding checks required fields first, and only when one is missing does it copy the
 * message, fill in zeros where the schema allows them and check again. Decoding parses without the
 * required-field check, so that malformed bytes and missing fields give different errors. After a
 * failed parse the bytes are walked a second time with Reader to find the fault. Nothing is kept
 * between calls.
 */
#include "pkg/protowire/message.h"

#include <memory>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "pkg/protowire/options.pb.h"
#include "pkg/protowire/wire.h"

namespace korvand::protowire {
namespace {

namespace pb = google::protobuf;

// "Shards[3].Policy" as the runtime reports it becomes "Shards.Policy": the
// peers name the field path without element indexes.
std::string withoutIndexes(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  bool inIndex = false;
  for (char c : path) {
    if (c == '[') {
      inIndex = true;
    } else if (c == ']') {
      inIndex = false;
    } else if (!inIndex) {
      out.push_back(c);
    }
  }
  return out;
}

// Names only the first of the missing fields the runtime lists. The "?" keeps front() from being
// called on an empty list.
Error requiredFieldError(const pb::Message& message) {
  std::vector<std::string> missing;
  message.FindInitializationErrors(&missing);
  std::string name = missing.empty() ? std::string("?") : withoutIndexes(missing.front());
  return errorf("proto: required field \"{}\" not set", name);
}

// The option must be present and false. A field without it is not a plain value, so it stays unset
// and fails the check if it is required.
bool isPlainValue(const pb::FieldDescriptor* field) {
  const pb::FieldOptions& options = field->options();
  return options.HasExtension(nullable) && !options.GetExtension(nullable);
}

// Sets every unset plain-value scalar of `message` and of the messages it
// holds to its zero. Returns whether anything changed.
bool fillPlainValues(pb::Message& message, int depth = 0) {
  // The outer message is depth 0, so depths 0 to 99 are filled. Anything deeper stays unset, and
  // marshal's second check then reports a required field missing there.
  if (depth >= kMaxDepth) return false;
  const pb::Descriptor* type = message.GetDescriptor();
  const pb::Reflection* reflection = message.GetReflection();
  bool changed = false;
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* field = type->field(i);
    if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int k = 0; k < reflection->FieldSize(message, field); ++k) {
          // The |= calls the function for every element; a short-circuiting || would stop filling
          // after the first change.
          changed |= fillPlainValues(*reflection->MutableRepeatedMessage(&message, field, k), depth + 1);
        }
      } else if (reflection->HasField(message, field)) {
        // Only messages already set are entered: MutableMessage would create an absent one and so
        // put it on the wire.
        changed |= fillPlainValues(*reflection->MutableMessage(&message, field), depth + 1);
      }
      continue;
    }
    if (field->is_repeated() || !isPlainValue(field) || reflection->HasField(message, field)) continue;
    // The zero is set even where the schema declares another default.
    switch (field->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32: reflection->SetInt32(&message, field, 0); break;
      case pb::FieldDescriptor::CPPTYPE_INT64: reflection->SetInt64(&message, field, 0); break;
      case pb::FieldDescriptor::CPPTYPE_UINT32: reflection->SetUInt32(&message, field, 0); break;
      case pb::FieldDescriptor::CPPTYPE_UINT64: reflection->SetUInt64(&message, field, 0); break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE: reflection->SetDouble(&message, field, 0); break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT: reflection->SetFloat(&message, field, 0); break;
      case pb::FieldDescriptor::CPPTYPE_BOOL: reflection->SetBool(&message, field, false); break;
      case pb::FieldDescriptor::CPPTYPE_ENUM: reflection->SetEnumValue(&message, field, 0); break;
      case pb::FieldDescriptor::CPPTYPE_STRING: reflection->SetString(&message, field, std::string()); break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: break;
    }
    changed = true;
  }
  return changed;
}

// The first fault found in `bytes` read as `type`, to say why the runtime
// refused them. Only called after a failed parse, so it favours clarity over
// speed.
Error wireFault(std::string_view bytes, const pb::Descriptor* type, int depth = 0) {
  Reader reader(bytes);
  while (!reader.atEnd()) {
    auto key = reader.key();
    if (!key) return key.error();
    // Values of other wire types hold no length-delimited body to descend into here; skip still
    // finds faults in them, including those inside a group.
    if (key->wireType != kWireLengthDelimited) {
      if (Error err = reader.skip(*key)) return err;
      continue;
    }
    auto body = reader.lengthDelimited();
    if (!body) return body.error();
    // The cast cannot overflow, because key() refuses numbers above 536870911. An unknown field
    // gives null, and its body is then checked for length only.
    const pb::FieldDescriptor* field =
        type == nullptr ? nullptr : type->FindFieldByNumber(static_cast<int>(key->number));
    if (field != nullptr && field->type() == pb::FieldDescriptor::TYPE_MESSAGE && depth < kMaxDepth) {
      if (Error err = wireFault(*body, field->message_type(), depth + 1)) return err;
    }
  }
  // The framing is sound, so the cause lies elsewhere, such as text that is not UTF-8, and
  // unmarshal falls back to its general message.
  return {};
}

}  // namespace

Result<std::string> marshal(const pb::Message& message) {
  std::unique_ptr<pb::Message> filled;
  if (!message.IsInitialized()) {
    // Rare: only a message missing a required field pays for the copy.
    filled.reset(message.New());
    filled->CopyFrom(message);
    // The error is taken from the filled copy, so it does not name a field that has just received
    // its zero. The caller's message is left unchanged.
    if (!fillPlainValues(*filled) || !filled->IsInitialized()) return fail(requiredFieldError(*filled));
  }
  std::string out;
  // The partial form omits the runtime's own required-field check, which was made above.
  if (!(filled ? *filled : message).SerializePartialToString(&out)) {
    return fail(Error::message("proto: cannot encode message"));
  }
  return out;
}

Error unmarshal(std::string_view bytes, pb::Message& message) {
  if (!message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    if (Error fault = wireFault(bytes, message.GetDescriptor())) return fault;
    return Error::message("proto: cannot parse invalid wire-format data");
  }
  // Zeros are not filled in when decoding: a required field missing from the bytes is an error
  // even if it is marked as a plain value.
  if (!message.IsInitialized()) return requiredFieldError(message);
  return {};
}

}  // namespace korvand::protowire
