// Listen addresses ("host:port", IPv6 hosts in brackets, an empty host for
// every interface) turned into addresses other processes can reach: the port
// a listener really bound in place of a dynamic one, and a host name in place
// of an empty or wildcard host.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"

namespace korvand::addr {

// The standard split, with its error texts ("address x: missing port in
// address", "... too many colons in address", "... missing ']' in address",
// "... unexpected '[' in address", "... unexpected ']' in address").
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// host:port, with the host in brackets when it holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// The host of `addr` with the port of the listener's bound address.
Result<std::string> ActualPort(std::string_view boundAddress, std::string_view addr);
// The same for a listening socket, asking it for its bound address.
Result<std::string> ActualPort(int listenerFd, std::string_view addr);

// `addr` with an empty, "0.0.0.0" or "::" host replaced by `defaultHost`;
// any other address unchanged.
Result<std::string> DefaultHost(std::string_view defaultHost, std::string_view addr);

// True when the port is "0" or empty, or `addr` cannot be split.
bool IsDynamicPort(std::string_view addr);

}  // namespace korvand::addr
