// Text checks of the base model that need more than byte comparison: the
// destination URLs of subscriptions and the case-insensitive comparison of
// continuous-query texts. Internal to the package; declared here for tests.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::services::meta {

// Accepts a subscription destination: an RFC 3986 URL with the scheme udp,
// http or https (any letter case) and an authority of the form host:port or
// [IPv6]:port with a non-empty port; the host may be empty. Anything else
// fails with "invalid subscription URL: <destination>".
Error validateURL(std::string_view destination);

// The Unicode simple lower-case mapping applied to every code point of a
// UTF-8 text. Each byte that does not start a valid sequence becomes U+FFFD.
std::string toLowerUnicode(std::string_view text);

}  // namespace korvand::services::meta
