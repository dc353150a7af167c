/*
 * Instantiates only the answer read for TLS connections; the overload passes the same references
 * on to the shared template.
 */
#include "pkg/httpx/client_exchange_impl.h"

namespace korvand::httpx::client_connection {

asio::awaitable<beast::error_code> readResponse(SecureStream& stream, Conn& conn, const Exchange& what,
                                                ClientResponse& out, bool& keepAlive) {
  return readResponseOver(stream, conn, what, out, keepAlive);
}

}  // namespace korvand::httpx::client_connection
