// Decodes arbitrary bytes as a metadata snapshot and the base state inside
// it, as a meta node does with a Raft snapshot, a long-poll body, a backup
// file or an import payload: first as messages, then into the base model.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <google/protobuf/util/message_differencer.h>

#include "fuzz/fuzz_check.h"
#include "meta/internal/meta.pb.h"
#include "pkg/protowire/message.h"
#include "services/meta/data.h"
#include "services/meta/internal/meta.pb.h"

namespace {

namespace pb = google::protobuf;
using korvand::protowire::marshal;
using korvand::protowire::unmarshal;

// A message that decodes is complete: it encodes, and its encoding decodes to
// an equal message.
template <typename Message>
void checkRoundTrip(const Message& message) {
  auto bytes = marshal(message);
  FUZZ_CHECK(bytes.has_value());
  Message back;
  FUZZ_CHECK(!unmarshal(*bytes, back));
  FUZZ_CHECK(pb::util::MessageDifferencer::Equals(message, back));
}

// A base state that decodes into the model encodes, and decodes again to
// an equal state.
void checkBaseModel(std::string_view bytes) {
  korvand::services::meta::Data state;
  if (state.UnmarshalBinary(bytes)) return;
  auto encoded = state.MarshalBinary();
  FUZZ_CHECK(encoded.has_value());
  korvand::services::meta::Data again;
  FUZZ_CHECK(!again.UnmarshalBinary(*encoded));
  FUZZ_CHECK(again == state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietProtobufLogs();

  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  pinternal::ClusterData snapshot;
  if (!unmarshal(bytes, snapshot)) {
    checkRoundTrip(snapshot);
    ::meta::Data base;
    if (!unmarshal(snapshot.data(), base)) checkRoundTrip(base);
    checkBaseModel(snapshot.data());
  }
  // The same bytes as a base state alone, as the snapshot service's client
  // reads a backup's metadata.
  ::meta::Data base;
  if (!unmarshal(bytes, base)) checkRoundTrip(base);
  checkBaseModel(bytes);
  return 0;
}
