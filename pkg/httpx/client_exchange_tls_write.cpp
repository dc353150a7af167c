/*
 * Instantiates only the request write for TLS connections, through the shared template.
 */
#include "pkg/httpx/client_exchange_impl.h"

namespace korvand::httpx::client_connection {

asio::awaitable<beast::error_code> writeRequest(SecureStream& stream, Conn& conn, const Exchange& what) {
  return writeRequestOver(stream, conn, what);
}

}  // namespace korvand::httpx::client_connection
