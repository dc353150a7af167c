/*
 * Splits and joins "host:port" text and derives reachable addresses from it. splitHostPort does
 * the parsing for the other functions, which keep one half, replace the other and rebuild the text
 * with joinHostPort, restoring the brackets that the split took off. A failed split is passed on
 * unchanged, except by IsDynamicPort, which answers true instead.
 */
#include "pkg/addr/addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace korvand::addr {
namespace {

Error addrError(std::string_view addr, std::string_view why) {
  return errorf("address {}: {}", addr, why);
}

}  // namespace

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  std::size_t i = hostport.rfind(':');  // the port starts after the last colon
  if (i == std::string_view::npos) return fail(addrError(hostport, missingPort));
  std::string_view host;
  std::size_t j = 0, k = 0;  // no '[' before j and no ']' before k may follow
  // Index 0 exists here, because a colon was found.
  if (hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail(addrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return fail(addrError(hostport, missingPort));
    // The closing bracket must sit directly before the last colon. In "[::1]:80:1" end is 4 and i
    // is 8; the character at 5 is a colon, so there are too many. In "[::1]80:1" it is '8', so the
    // port counts as missing.
    if (end + 1 != i) {
      return fail(addrError(hostport, hostport[end + 1] == ':' ? tooManyColons : missingPort));
    }
    host = hostport.substr(1, end - 1);
    // Step past the matched pair of brackets, so that the scans below refuse only a further one.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // Without brackets the host may hold no colon: "::1:80" would leave "::1", and where the port
    // begins would be ambiguous.
    if (host.find(':') != std::string_view::npos) return fail(addrError(hostport, tooManyColons));
  }
  // Both scans run to the end of the text and so cover the port too. Beyond that the port is not
  // checked here; it need not be a number.
  if (hostport.find('[', j) != std::string_view::npos) {
    return fail(addrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return fail(addrError(hostport, "unexpected ']' in address"));
  }
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // The host must come without brackets, as splitHostPort returns it; "[::1]" would be bracketed a
  // second time.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

Result<std::string> ActualPort(std::string_view boundAddress, std::string_view addr) {
  // The configured address is split first, so its error is the one reported when both are
  // malformed.
  auto configured = splitHostPort(addr);
  if (!configured) return fail(configured.error());
  auto bound = splitHostPort(boundAddress);
  if (!bound) return fail(bound.error());
  return joinHostPort(configured->first, bound->second);
}

Result<std::string> ActualPort(int listenerFd, std::string_view addr) {
  auto configured = splitHostPort(addr);
  if (!configured) return fail(configured.error());
  // Large enough for either address family; ss_family then tells which structure to read it as.
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(listenerFd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return fail(errorf("getsockname: {}", std::strerror(errno)));
  }
  char host[INET6_ADDRSTRLEN] = {};
  unsigned port;
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  } else {
    return fail(errorf("listener is not an IP socket"));
  }
  // joinHostPort brackets an IPv6 host, which the split in the other overload needs to find the
  // port.
  return ActualPort(joinHostPort(host, std::to_string(port)), addr);
}

Result<std::string> DefaultHost(std::string_view defaultHost, std::string_view addr) {
  auto split = splitHostPort(addr);
  if (!split) return fail(split.error());
  const auto& [host, port] = *split;
  // The host is compared as text after the split removed its brackets: "[::]:80" matches as "::",
  // while a longer spelling of the same address does not and is returned as it came.
  if (!host.empty() && host != "0.0.0.0" && host != "::") return std::string(addr);
  return joinHostPort(defaultHost, port);
}

bool IsDynamicPort(std::string_view addr) {
  auto split = splitHostPort(addr);
  if (!split) return true;
  return split->second.empty() || split->second == "0";
}

}  // namespace korvand::addr
