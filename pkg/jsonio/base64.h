// Standard base64 (RFC 4648 alphabet, "=" padding), the form byte strings
// take in JSON bodies.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::jsonio {

std::string encodeBase64(std::string_view data);
void appendBase64(std::string& out, std::string_view data);

// Strict padded decoding; carriage returns and line feeds are skipped.
// Fails with "illegal base64 data at input byte N".
Result<std::string> decodeBase64(std::string_view text);

}  // namespace korvand::jsonio
