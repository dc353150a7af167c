// Pieces of the wire form shared by the server and the client; internal to
// pkg/httpx (Beast stays out of the public headers).
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace korvand::httpx::detail {

// "ip:port", with an IPv6 address in square brackets.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);
// The current time in the form of the Date header; valid on the calling
// thread until its next call.
std::string_view httpDate();
// The content type a body without one is sent with.
std::string_view sniffContentType(std::string_view body);

}  // namespace korvand::httpx::detail
