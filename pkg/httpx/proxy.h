// The client's side of proxies: the address and credentials of the proxy a
// request goes through, read from the text the options give for its URL.
// Only the client's own files include it.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/httpx/header.h"

namespace korvand::httpx {

struct ProxyAddress {
  URL url;
  std::string userinfo;  // "user:password", empty when absent; sent in "Proxy-Authorization"
};

// "http://[user:password@]host[:port]"; any other scheme is refused.
Result<ProxyAddress> parseProxy(std::string_view text);

// The "Proxy-Authorization" value for `userinfo`.
std::string basicCredentials(const std::string& userinfo);

// The port a connection to `url` dials, and the one NO_PROXY entries match.
std::string portOf(const URL& url);

}  // namespace korvand::httpx
