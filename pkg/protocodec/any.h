// A holder of the runtime's well-known Any message (a type URL and the
// packed message's bytes), for records that carry one: copyable,
// comparable and coded through the runtime's own Any codec, which keeps
// the fields of unknown numbers it met on reading. The runtime header stays
// in any.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace google::protobuf {
class Any;
}

namespace korvand::protocodec {

// The runtime's Any decoder refused the payload; it gives no detail.
extern const ErrorDef ErrAnyInvalid;

class AnyMessage {
 public:
  AnyMessage();
  AnyMessage(std::string_view typeUrl, std::string_view value);
  AnyMessage(const AnyMessage& other);
  AnyMessage(AnyMessage&&) noexcept;
  AnyMessage& operator=(const AnyMessage& other);
  AnyMessage& operator=(AnyMessage&&) noexcept;
  ~AnyMessage();

  const std::string& typeUrl() const;
  const std::string& value() const;
  google::protobuf::Any& runtime() { return *any_; }
  const google::protobuf::Any& runtime() const { return *any_; }

  size_t Size() const;
  // Writes at the end of `buffer`, which has at least Size() bytes.
  size_t MarshalToSizedBuffer(std::span<uint8_t> buffer) const;
  // Merges the decoded fields into this value.
  Error Unmarshal(std::string_view bytes);

  // Same fields and the same unknown fields.
  bool operator==(const AnyMessage& other) const;

 private:
  std::unique_ptr<google::protobuf::Any> any_;
};

}  // namespace korvand::protocodec
