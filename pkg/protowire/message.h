// Encoding and decoding of generated protocol-buffer messages with the error
// texts that our peers' runtime produces, so that a failure reads the same on
// both ends of a connection. The generated classes track field presence;
// these functions add the required-field checks and the failure texts.
// Safe from any thread for distinct messages.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace google::protobuf {
class Message;
}

namespace korvand::protowire {

// The message's bytes, or "proto: required field \"Name\" not set" when a
// required field (also inside an embedded message, named "Outer.Name") is
// not set. A required field marked as a plain value (options.proto) is
// written as its zero when unset.
Result<std::string> marshal(const google::protobuf::Message& message);

// Clears `message` and fills it from `bytes`. Fails on malformed input
// ("unexpected EOF" for a cut-off length or varint, "proto: can't skip
// unknown wire type %d", and the other faults of Reader) and on a missing
// required field, with the same text as `marshal`. On failure the message
// must not be used.
Error unmarshal(std::string_view bytes, google::protobuf::Message& message);

}  // namespace korvand::protowire
