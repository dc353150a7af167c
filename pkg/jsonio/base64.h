// Standard base64 (RFC 4648 alphabet, "=" padding), the form byte strings
// take in JSON bodies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::jsonio {

std::string encodeBase64(std::string_view data);
void appendBase64(std::string& out, std::string_view data);

// Strict padded decoding; carriage returns and line feeds are skipped.
// Fails with "illegal base64 data at input byte N".
Result<std::string> decodeBase64(std::string_view text);
// The same, appended to `out`; on failure `out` may hold part of the bytes.
Error appendDecodedBase64(std::string& out, std::string_view text);
// What valid `text` decodes to, in bytes, counted without decoding it, so
// that a caller can place the bytes where they belong; for text that does
// not decode, a size that means nothing.
std::size_t decodedBase64Size(std::string_view text);

}  // namespace korvand::jsonio
