// Lets the records of this package go through the frame functions of tlv,
// for the exchanges on single-use connections:
//   co_await tlv::EncodeTLV(*conn, RestoreShardRequestMessage, encoding(request));
//   auto type = co_await tlv::DecodeTLV(*conn, decoding(response));
// The adapters refer to the record: keep it alive until the frame is done.
#pragma once

#include <string>
#include <string_view>

#include "rpc/records.h"
#include "tlv/tlv.h"

namespace korvand::rpc {

template <Record R>
class RecordEncoding final : public tlv::Marshaler {
 public:
  explicit RecordEncoding(const R& record) : record_(record) {}
  Result<std::string> marshalBinary() const override { return record_.MarshalBinary(); }

 private:
  const R& record_;
};

template <Record R>
class RecordDecoding final : public tlv::Unmarshaler {
 public:
  explicit RecordDecoding(R& record) : record_(record) {}
  Error unmarshalBinary(std::string_view value) override { return record_.UnmarshalBinary(value); }

 private:
  R& record_;
};

template <Record R>
RecordEncoding<R> encoding(const R& record) {
  return RecordEncoding<R>(record);
}

template <Record R>
RecordDecoding<R> decoding(R& record) {
  return RecordDecoding<R>(record);
}

}  // namespace korvand::rpc
