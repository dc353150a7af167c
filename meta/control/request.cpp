// The request layer of the control client: one request to a meta node (or a
// data node) with the fixed headers and fresh credentials, the replay of a
// 307 answered to a request with a body, form posts, and error answers.
#include "meta/control/client.h"

#include "pkg/jsonio/decoder.h"
#include "pkg/strconv/strconv.h"

namespace korvand::meta::control {

namespace {

// A request with a body is sent at most this many times more after a 307.
constexpr int kMaxReplays = 6;

}  // namespace

// A follower's answer must not move credentials onto a plain socket, nor
// send them anywhere but to a full address it names.
Error detail::checkRedirectTarget(std::string_view fromURL, std::string_view location) {
  auto target = httpx::parseURL(location);
  if (!target) return errorf("redirect refused: {}", target.error());
  if (fromURL.starts_with("https:") && target->scheme != "https") {
    return errorf("redirect refused: from https to {}", strconv::quote(location));
  }
  return {};
}

Result<httpx::ClientResponse> Client::doRequest(std::string_view method, std::string_view host,
                                                std::string_view path, const httpx::Values& query,
                                                std::string_view contentType, std::optional<std::string_view> body,
                                                Duration limit) const {
  std::string url = std::string(useTLS_ ? "https" : "http") + "://" + std::string(host.empty() ? metaBind_ : host);
  if (!path.starts_with('/')) url += '/';
  url += path;
  if (!query.empty()) url += "?" + query.encode();
  if (limit.count() <= 0) limit = requestLimit();
  for (int replays = 0;; ++replays) {
    httpx::ClientRequest req;
    req.method = std::string(method);
    req.url = url;
    if (body) req.body = std::string(*body);
    // A 307 to a request with a body, even an empty one, comes back here to
    // be replayed with its bytes; bodiless requests follow hops in the hook.
    req.returnRedirects = body.has_value();
    req.headerTimeout = limit;
    req.bodyIdleTimeout = limit;
    req.maxResponseBytes = replyLimits_.maxBytes;
    req.minBodyBytes = replyLimits_.minBytes;
    req.minBodyWindow = replyLimits_.window;
    req.header.set("Accept", kJSON);
    if (Error err = setAuth(req.header)) return fail(err);
    req.header.set("User-Agent", "ZozoruVU Cluster Client");
    if (!contentType.empty()) req.header.set("Content-Type", contentType);
    auto res = client_->send(std::move(req));
    if (!res || res->status != 307) return res;
    if (replays == kMaxReplays) return fail(ErrMaximumRedirectsReached);
    std::string location(res->header.get("Location"));
    if (Error err = detail::checkRedirectTarget(url, location)) return fail(err);
    url = std::move(location);
  }
}

Result<httpx::ClientResponse> Client::postForm(std::string_view path, const httpx::Values& values) const {
  return doRequest("POST", "", path, {}, "application/x-www-form-urlencoded", values.encode());
}

Result<APIError> errorFromResponse(std::string_view body, int statusCode) {
  APIError out;
  out.Code = statusCode;
  std::string_view value = jsonio::firstValue(body);
  if (value.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  Error err = jsonio::decode(value, [&out](jsonio::Decoder& d) -> Error {
    if (const jsonio::Kind kind = d.peek(); kind != jsonio::Kind::Object) {
      return errorf("json: cannot unmarshal {} into control.Error", jsonio::typeName(kind));
    }
    return jsonio::readMembers(d, jsonio::field("error", out.Message));
  });
  if (err) return fail(err);
  return out;
}

}  // namespace korvand::meta::control
