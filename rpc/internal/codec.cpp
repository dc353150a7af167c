/*
 * Turns protobuf messages into bytes and back, and gives each failure one of a fixed set of error
 * texts. Marshalling refuses a message with an unset required field before it writes anything.
 * Unmarshalling lets the runtime parse first and looks for unset required fields only once the
 * bytes were accepted. When the parse fails, a scanner walks the same bytes again, guided by the
 * message's descriptor, and returns the first fault it meets.
 */
#include "rpc/internal/codec.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "pkg/protowire/varint.h"

namespace korvand::rpc::internal {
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

// Names only the first missing field, though the runtime collects them all; "?" keeps front() from
// being called on an empty list.
Error requiredFieldError(const pb::Message& message) {
  std::vector<std::string> missing;
  message.FindInitializationErrors(&missing);
  std::string name = missing.empty() ? std::string("?") : withoutIndexes(missing.front());
  return errorf("proto: required field \"{}\" not set", name);
}

// Reads the wire form far enough to say why the runtime refused it. Only
// called after a failed parse, so it favours clarity over speed.
class WireScanner {
 public:
  // The first fault found in `bytes` read as `type`, or none.
  static std::optional<Error> scan(std::string_view bytes, const pb::Descriptor* type, int depth = 0) {
    WireScanner s(bytes);
    while (!s.atEnd()) {
      auto tag = s.varint();
      if (!tag) return tag.error();
      // The low three bits of a key are the wire type, the rest the field number: 0x12 is 18, so
      // type 2 and field 2.
      int wireType = static_cast<int>(*tag & 7);
      uint64_t number = *tag >> 3;
      if (number == 0) return errorf("proto: illegal tag 0 (wire type {})", wireType);
      if (auto fault = s.skipValue(wireType, number, type, depth)) return fault;
    }
    return std::nullopt;
  }

 private:
  explicit WireScanner(std::string_view bytes) : rest_(bytes) {}

  bool atEnd() const { return rest_.empty(); }

  Result<uint64_t> varint() { return protowire::readVarint(rest_); }

  std::optional<Error> take(uint64_t n, std::string_view* out = nullptr) {
    // The length comes from the input and may be any 64-bit value; remove_prefix past the end
    // would be undefined, so it is compared first.
    if (rest_.size() < n) return Error::message("unexpected EOF");
    if (out != nullptr) *out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return std::nullopt;
  }

  std::optional<Error> skipValue(int wireType, uint64_t number, const pb::Descriptor* type, int depth) {
    switch (wireType) {
      case 0: {
        auto v = varint();
        if (!v) return v.error();
        return std::nullopt;
      }
      case 1:
        return take(8);
      case 5:
        return take(4);
      case 2: {
        auto length = varint();
        if (!length) return length.error();
        std::string_view body;
        if (auto fault = take(*length, &body)) return fault;
        const pb::FieldDescriptor* field =
            type == nullptr ? nullptr : type->FindFieldByNumber(static_cast<int>(number));
        // Only a declared message field is looked into; strings and unknown numbers are passed
        // over by length, as are bodies nested 100 deep.
        if (field != nullptr && field->type() == pb::FieldDescriptor::TYPE_MESSAGE && depth < 100) {
          return scan(body, field->message_type(), depth + 1);
        }
        return std::nullopt;
      }
      case 3:
        return skipGroup(number, depth);
      // Wire type 4 lands here when no group is open, since skipGroup handles it before calling
      // skipValue.
      default:
        return errorf("proto: can't skip unknown wire type {}", wireType);
    }
  }

  // A group is never declared in this schema, so its content is skipped up
  // to the end-group key of the same number.
  std::optional<Error> skipGroup(uint64_t number, int depth) {
    // skipGroup and skipValue call each other, so this bound keeps nested start-group keys from
    // exhausting the stack.
    if (depth >= 100) return Error::message("proto: exceeded maximum recursion depth");
    while (true) {
      if (atEnd()) return Error::message("unexpected EOF");
      auto tag = varint();
      if (!tag) return tag.error();
      int wireType = static_cast<int>(*tag & 7);
      if (wireType == 4) {
        if ((*tag >> 3) == number) return std::nullopt;
        return Error::message("proto: mismatched end group");
      }
      if (auto fault = skipValue(wireType, *tag >> 3, nullptr, depth + 1)) return fault;
    }
  }

  std::string_view rest_;
};

}  // namespace

Result<std::string> marshal(const pb::Message& message) {
  // SerializePartialToString does not check required fields and would write an incomplete message.
  if (!message.IsInitialized()) return fail(requiredFieldError(message));
  std::string out;
  if (!message.SerializePartialToString(&out)) return fail(Error::message("proto: cannot encode message"));
  return out;
}

Error unmarshal(std::string_view bytes, pb::Message& message) {
  // The partial parse tolerates unset required fields, leaving them to the check below, which can
  // name the field.
  if (!message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    if (auto fault = WireScanner::scan(bytes, message.GetDescriptor())) return *fault;
    return Error::message("proto: cannot parse invalid wire-format data");
  }
  if (!message.IsInitialized()) return requiredFieldError(message);
  return {};
}

}  // namespace korvand::rpc::internal
