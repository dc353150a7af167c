/*
 * Compiles the request write and the answer read for unencrypted connections: each overload picks
 * the stream type, and the shared template's awaitable is returned as it is.
 */
#include "pkg/httpx/client_exchange_impl.h"

namespace korvand::httpx::client_connection {

asio::awaitable<beast::error_code> writeRequest(PlainStream& stream, Conn& conn, const Exchange& what) {
  return writeRequestOver(stream, conn, what);
}

asio::awaitable<beast::error_code> readResponse(PlainStream& stream, Conn& conn, const Exchange& what,
                                                ClientResponse& out, bool& keepAlive) {
  return readResponseOver(stream, conn, what, out, keepAlive);
}

}  // namespace korvand::httpx::client_connection
