// One POST through a client made for the call, so that no connection or
// setting outlives it. The answer is read whole; redirects are not followed.
#include <chrono>

#include "cmd/korvand-meta/usage-client/client.h"
#include "pkg/httpx/client.h"

namespace korvand::cmd::korvand_meta::usage_client {
namespace {

// Answers larger than this are refused rather than held in memory.
constexpr uint64_t kMaxBody = 1 << 20;

}  // namespace

Result<Response> post(const PostRequest& request, const Timeouts& timeouts, const sync::SignalPtr& cancel,
                      iopool::IoPool* io) {
  httpx::ClientOptions options;
  options.timeout = std::chrono::nanoseconds(timeouts.totalNanos);
  options.dialTimeout = std::chrono::nanoseconds(timeouts.connectNanos);
  options.tlsHandshakeTimeout = std::chrono::nanoseconds(timeouts.handshakeNanos);
  options.followRedirects = false;
  options.maxResponseBytes = kMaxBody;
  options.proxy = [proxy = request.proxy](const std::string&) { return proxy; };
  httpx::Client client = io ? httpx::Client(std::move(options), *io) : httpx::Client(std::move(options));

  httpx::ClientRequest req;
  req.method = "POST";
  req.url = request.url;
  req.body = request.body;
  for (const auto& [name, value] : request.headers) req.header.set(name, value);
  req.header.set("Connection", "close");
  req.cancel = cancel;
  auto response = client.send(std::move(req));
  if (!response) return fail(response.error());
  return Response{response->status, std::move(response->body)};
}

}  // namespace korvand::cmd::korvand_meta::usage_client
