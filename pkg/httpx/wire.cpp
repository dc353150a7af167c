/*
 * Builds small pieces of HTTP text: an endpoint as host and port, the Date value, and a content
 * type guessed from the start of a body. The functions are independent, and only the date keeps
 * state, cached per thread so that it needs no lock.
 */
#include "pkg/httpx/wire.h"

#include <ctime>

namespace korvand::httpx::detail {

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

std::string_view httpDate() {
  // Formatted once a second per thread: every reply carries it.
  thread_local std::time_t formattedAt = -1;
  thread_local std::string formatted;
  std::time_t now = std::time(nullptr);
  if (now != formattedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    formatted.assign(buf, n);
    formattedAt = now;
  }
  return formatted;
}

std::string_view sniffContentType(std::string_view body) {
  // Checked before the byte scan below, which would call these bytes binary.
  if (body.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  std::string_view head = body.substr(0, 512);
  size_t start = head.find_first_not_of("\t\n\x0c\r ");
  // A blank or empty body has no start and ends up as text/plain.
  if (start != std::string_view::npos && head[start] == '<') return "text/html; charset=utf-8";
  for (unsigned char c : head) {
    bool binary = c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
    if (binary) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace korvand::httpx::detail
