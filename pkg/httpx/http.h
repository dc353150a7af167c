// The request and response model shared by the server, the routers and every
// handler. A handler is a plain function `void(Request&, ResponseWriter&)`
// that runs on a worker thread and may block; the request and its writer
// belong to that one call. Writers compose: a middleware wraps the writer it
// receives in a `ForwardingWriter` and overrides what it changes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/httpx/header.h"
#include "pkg/sync/signal.h"

namespace korvand::httpx {

inline const ErrorDef ErrBodyTooLarge{"http: request body too large"};

// Bodies larger than this are refused unless a handler raises the limit.
inline constexpr uint64_t kDefaultBodyLimit = 1 << 20;

class Request {
 public:
  std::string method;
  std::string rawPath;   // the path as sent, still escaped
  std::string path;      // decoded
  std::string rawQuery;  // without the "?"
  std::string proto = "HTTP/1.1";
  Header header;
  std::string host;        // the Host header
  std::string remoteAddr;  // "ip:port" of the client
  bool tls = false;

  // The path and query as they stand ("/p?a=1"), after any rewrite of rawQuery.
  std::string requestURI() const;
  Values query() const { return parseQuery(rawQuery).first; }
  // Query values, with the values of a form-encoded POST, PUT or PATCH body
  // placed before them, so the first value of a name comes from the body.
  Result<Values> form();
  std::string formValue(std::string_view name);
  // User name and password of "Authorization: Basic ...".
  std::optional<std::pair<std::string, std::string>> basicAuth() const;

  // The whole body, read once on first use and kept; refused with
  // ErrBodyTooLarge past `bodyLimit`.
  Result<std::string_view> body();
  // Replaces the body (a middleware putting back what it read).
  void setBody(std::string bytes);
  uint64_t bodyLimit() const { return bodyLimit_; }
  // Takes effect for a body not yet read.
  void setBodyLimit(uint64_t limit) { bodyLimit_ = limit; }

  // Set by the server: reads the body from the connection with a limit.
  using BodySource = std::function<Result<std::string>(uint64_t limit)>;
  void setBodySource(BodySource source) { source_ = std::move(source); }
  // True when the body (if any) was read or replaced.
  bool bodyConsumed() const { return !source_ || body_.has_value(); }
  bool bodyFailed() const { return static_cast<bool>(bodyError_); }

 private:
  std::optional<std::string> body_;
  Error bodyError_;
  BodySource source_;
  uint64_t bodyLimit_ = kDefaultBodyLimit;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields to send; changes after the status is written are lost.
  virtual Header& header() = 0;
  // Only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Writes status 200 first when no status was written.
  virtual void write(std::string_view data) = 0;
  virtual void flush() {}
  // Closed when the client goes away; nullptr when the writer cannot tell.
  virtual sync::SignalPtr closeNotify() { return nullptr; }
};

// Forwards everything to the writer it wraps.
class ForwardingWriter : public ResponseWriter {
 public:
  explicit ForwardingWriter(ResponseWriter& inner) : inner_(inner) {}
  Header& header() override { return inner_.header(); }
  void writeHeader(int status) override { inner_.writeHeader(status); }
  void write(std::string_view data) override { inner_.write(data); }
  void flush() override { inner_.flush(); }
  sync::SignalPtr closeNotify() override { return inner_.closeNotify(); }

 protected:
  ResponseWriter& inner_;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler)>;

// "OK", "Temporary Redirect", ...; empty for an unknown code.
std::string_view statusText(int status);

// The plain-text error reply: the status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and `message` followed by a line feed.
void writeError(ResponseWriter& w, std::string_view message, int status);
// A redirect to `url` with `status`; a GET or HEAD gets a short HTML body.
void redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);
// Escapes & ' < > " for HTML text.
std::string htmlEscape(std::string_view text);

}  // namespace korvand::httpx
