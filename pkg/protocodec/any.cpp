/*
 * Wraps a heap-allocated protobuf Any and passes sizing, encoding and decoding on to it. Copies
 * duplicate the message, while moves hand over the pointer and leave the source null, fit only for
 * destruction or move assignment. The special members are defined here because `unique_ptr` needs
 * the complete Any type to delete it.
 */
#include "pkg/protocodec/any.h"

#include <cstring>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/io/coded_stream.h>

namespace korvand::protocodec {

const ErrorDef ErrAnyInvalid{"proto: cannot parse invalid wire-format data"};

AnyMessage::AnyMessage() : any_(std::make_unique<google::protobuf::Any>()) {}
AnyMessage::AnyMessage(std::string_view typeUrl, std::string_view value) : AnyMessage() {
  any_->set_type_url(std::string(typeUrl));
  any_->set_value(std::string(value));
}
AnyMessage::AnyMessage(const AnyMessage& other) : any_(std::make_unique<google::protobuf::Any>(*other.any_)) {}
AnyMessage::AnyMessage(AnyMessage&&) noexcept = default;
AnyMessage& AnyMessage::operator=(const AnyMessage& other) {
  if (this != &other) *any_ = *other.any_;
  return *this;
}
AnyMessage& AnyMessage::operator=(AnyMessage&&) noexcept = default;
AnyMessage::~AnyMessage() = default;

const std::string& AnyMessage::typeUrl() const { return any_->type_url(); }
const std::string& AnyMessage::value() const { return any_->value(); }

size_t AnyMessage::Size() const { return any_->ByteSizeLong(); }

size_t AnyMessage::MarshalToSizedBuffer(std::span<uint8_t> buffer) const {
  size_t size = any_->ByteSizeLong();
  // This call relies on the sizes that ByteSizeLong cached just above, so the message must not
  // change in between. With 10 encoded bytes and a 64-byte buffer, writing starts at offset 54.
  any_->SerializeWithCachedSizesToArray(buffer.data() + buffer.size() - size);
  return size;
}

Error AnyMessage::Unmarshal(std::string_view bytes) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                           static_cast<int>(bytes.size()));
  // Nothing is cleared first: fields absent from `bytes` keep their values, and a failed parse can
  // leave some fields already merged.
  if (!any_->MergeFromCodedStream(&in)) return ErrAnyInvalid;
  return {};
}

bool AnyMessage::operator==(const AnyMessage& other) const {
  // Unknown fields are serialized in the order they were kept, so the same ones in another order
  // compare unequal.
  return any_->SerializeAsString() == other.any_->SerializeAsString();
}

}  // namespace korvand::protocodec
