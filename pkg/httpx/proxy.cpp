/*
 * Works out which proxy, if any, a request goes through, and splits a proxy's text into address
 * and credentials. proxyFromEnvironment turns a target URL into proxy text, or an empty string for
 * none; parseProxy takes such text apart, and basicCredentials encodes the user part for the
 * header. No state is shared between them.
 */
#include "pkg/httpx/proxy.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <tuple>

#include <boost/asio/ip/address.hpp>

#include "pkg/addr/addr.h"
#include "pkg/httpx/client.h"
#include "pkg/jsonio/base64.h"
#include "pkg/strconv/strconv.h"

namespace korvand::httpx {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Looks no name up: anything but "localhost" that does not parse as an address counts as not
// loopback.
bool isLoopback(const std::string& host) {
  if (lower(host) == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// NO_PROXY: names separated by commas; "*" matches every host, a name (with
// or without a leading dot) its host and every sub-domain, an optional
// ":port" only that port.
bool excludedFromProxy(const URL& url, std::string_view noProxy) {
  std::string host = lower(url.hostName());
  std::string port = portOf(url);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    bool last = comma == std::string_view::npos;
    std::string entry = lower(noProxy.substr(start, last ? std::string_view::npos : comma - start));
    // After the last entry start lands past the end, which stops the loop. An empty list or a
    // trailing comma still gives one empty entry, skipped below.
    start = last ? noProxy.size() + 1 : comma + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    // A blank entry is already empty here; find_last_not_of then returns npos, and npos + 1 wraps
    // to 0, a valid position.
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entryPort;
    // "host:port" with one colon; a bracketed IPv6 entry is taken whole.
    if (entry.find(']') == std::string::npos) {
      if (auto hostPort = addr::splitHostPort(entry)) std::tie(entry, entryPort) = std::move(*hostPort);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (entry.starts_with(".")) entry.erase(0, 1);
    // The added dot makes the match start at a label: entry "example.com" covers "api.example.com"
    // but not "badexample.com".
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return true;
  }
  return false;
}

}  // namespace

std::string portOf(const URL& url) {
  std::string hostPort = url.hostPort();
  // Searching from the right passes over the colons inside an IPv6 host.
  return hostPort.substr(hostPort.rfind(':') + 1);
}

Result<ProxyAddress> parseProxy(std::string_view text) {
  ProxyAddress proxy;
  std::string plain(text);
  if (size_t start = plain.find("://"); start != std::string::npos) {
    start += 3;
    size_t at = plain.rfind('@', plain.find_first_of("/?", start));
    if (at != std::string::npos && at >= start) {
      proxy.userinfo = plain.substr(start, at - start);
      plain.erase(start, at + 1 - start);
    }
  }
  auto url = parseURL(plain);
  if (!url || url->scheme != "http") return fail(errorf("invalid proxy address {}", strconv::quote(text)));
  proxy.url = std::move(*url);
  return proxy;
}

std::string basicCredentials(const std::string& userinfo) { return "Basic " + jsonio::encodeBase64(userinfo); }

std::string proxyFromEnvironment(const std::string& target, const EnvLookup& getenv) {
  auto url = parseURL(target);
  if (!url || isLoopback(url->hostName())) return "";
  auto get = [&](const char* upper, const char* lowerName) {
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      if (getenv) return getenv(name);
      const char* value = std::getenv(name);
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    };
    auto value = lookup(upper);
    // A variable set to nothing counts as unset, so the lowercase name still gets its turn.
    if (!value || value->empty()) value = lookup(lowerName);
    return value.value_or("");
  };
  std::string proxy = url->scheme == "https" ? get("HTTPS_PROXY", "https_proxy") : get("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || excludedFromProxy(*url, get("NO_PROXY", "no_proxy"))) return "";
  // parseProxy accepts only the http scheme, so a bare "host:port" is given it here.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace korvand::httpx
