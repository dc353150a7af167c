// The snapshot form of the base state in two steps, for an encoder that
// embeds it in a larger message: sized first, then written straight into
// the caller's output, so the bytes are never built and copied apart.
#pragma once

#include <cstddef>

#include "pkg/protowire/writer.h"
#include "services/meta/data.h"

namespace korvand::services::meta {

class BaseStateEncoding {
 public:
  // Sizes `data`, which must outlive this encoding and stay unchanged.
  explicit BaseStateEncoding(const Data& data);
  // The length of the encoded message.
  size_t size() const { return size_; }
  // Writes the message's fields (without a key or length of its own); once.
  void write(protowire::Writer& w);

 private:
  const Data& data_;
  protowire::SizeCache sizes_;
  size_t size_ = 0;
};

}  // namespace korvand::services::meta
