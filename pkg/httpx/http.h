// The request and response model shared by the server, the routers and every
// handler. A handler is a plain function `void(Request&, ResponseWriter&)`
// that runs on a worker thread and may block; the request and its writer
// belong to that one call. Writers compose: a middleware wraps the writer it
// receives in a `ForwardingWriter` and overrides what it changes.
//
// A handler that has to wait for an event before it can answer (a long-poll)
// defers its reply instead of blocking: `Request::defer` names the signals to
// wait for and a continuation, and the handler returns. The connection then
// waits without holding any thread and runs the continuation when a signal
// closes, the client goes away or the server shuts down; the reply is sent
// when the continuation returns. The continuation runs on a network thread:
// it must not block (it writes what its event brought, or defers again). Everything the continuation
// writes through must outlive the handler's call: middleware allocates its
// writers with `Request::hold` and puts its closing steps in
// `Request::whenComplete`, which runs them at once for a reply that was not
// deferred.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/httpx/header.h"
#include "pkg/sync/signal.h"

namespace korvand::httpx {

inline const ErrorDef ErrBodyTooLarge{"http: request body too large"};
// A body whose framing is broken (a bad chunk size, extension or trailer):
// the client's fault, like a malformed header.
inline const ErrorDef ErrMalformedBody{"malformed request body"};

// The status that answers a failed body read: 413 past the limit, 400 for a
// malformed body, 500 for anything else (the connection failing).
int bodyErrorStatus(const Error& err);

// Bodies larger than this are refused unless a handler raises the limit.
inline constexpr uint64_t kDefaultBodyLimit = 1 << 20;

// Why a deferred reply's wait ended.
enum class WaitEnd {
  Signalled,       // one of the signals closed
  ClientGone,      // the connection ended or failed; nothing will be sent
  ServerClosing,   // the server is shutting down
};

class Request {
 public:
  Request() = default;
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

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

  // ---- replies that wait ----
  using Continuation = std::move_only_function<void(WaitEnd)>;
  // Asks for `then` to run once one of `signals` has closed (at once when
  // one already has), the client has gone away, or the server shuts down,
  // whichever comes first; the handler returns right after. `then` writes
  // the reply to the writer the handler was given and may defer again. A
  // request that no server serves (a test calling a handler directly) waits
  // on the calling thread and runs `then` before `defer` returns.
  void defer(std::vector<sync::SignalPtr> signals, Continuation then);
  // True from `defer` until the server takes the continuation.
  bool deferred() const { return deferred_.has_value(); }
  // Runs `fn` once the reply is complete: at once when it is not deferred,
  // else after the last continuation returned, in the order of the calls.
  void whenComplete(std::function<void()> fn);
  // An object that lives as long as the request, such as a writer that a
  // deferred reply still writes through.
  template <typename T, typename... Args>
  T& hold(Args&&... args) {
    constexpr size_t kSize = (sizeof(Held<T>) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    Held<T>* made = nullptr;
    if constexpr (alignof(Held<T>) <= alignof(std::max_align_t) && kSize <= kHeldRoom) {
      if (kSize <= kHeldRoom - heldRoomUsed_) {
        made = ::new (heldRoom_ + heldRoomUsed_) Held<T>(std::forward<Args>(args)...);
        heldRoomUsed_ += kSize;
      }
    }
    if (made == nullptr) made = new Held<T>(std::forward<Args>(args)...);
    made->before = held_;
    held_ = made;
    return made->value;
  }

  // Set by the server: it takes deferred continuations.
  void setDeferrable(bool on) { deferrable_ = on; }
  struct Deferral {
    std::vector<sync::SignalPtr> signals;
    Continuation then;
  };
  // Taken by the server after the handler (or a continuation) returned.
  std::optional<Deferral> takeDeferral();
  // Run by the server once the last continuation returned.
  void complete();

 private:
  struct HeldBase {
    virtual ~HeldBase() = default;
    HeldBase* before = nullptr;  // held before this one
  };
  template <typename T>
  struct Held final : HeldBase {
    template <typename... Args>
    explicit Held(Args&&... args) : value(std::forward<Args>(args)...) {}
    T value;
  };

  std::optional<std::string> body_;
  Error bodyError_;
  BodySource source_;
  uint64_t bodyLimit_ = kDefaultBodyLimit;
  bool deferrable_ = false;
  bool waited_ = false;  // a continuation was asked for: completion steps wait for the last one
  std::optional<Deferral> deferred_;
  std::vector<std::function<void()>> completion_;
  HeldBase* held_ = nullptr;  // the last made; destroyed last-made first
  // The first held objects live here, not on the heap: most requests hold
  // a writer or two of a few words.
  static constexpr size_t kHeldRoom = 128;
  alignas(std::max_align_t) std::byte heldRoom_[kHeldRoom];
  size_t heldRoomUsed_ = 0;
};

// A signal that closes when the first of `signals` closes (at once when one
// already has; never for an empty list). Its subscriptions end with it.
class AnySignal {
 public:
  explicit AnySignal(const std::vector<sync::SignalPtr>& signals);
  ~AnySignal();
  AnySignal(const AnySignal&) = delete;
  AnySignal& operator=(const AnySignal&) = delete;
  const sync::SignalPtr& signal() const { return any_; }

 private:
  sync::SignalPtr any_ = sync::makeSignal();
  std::vector<std::pair<sync::SignalPtr, uint64_t>> subscriptions_;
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
  // Writes the whole of `body` as `write` would. The server's writer keeps
  // the buffer instead of copying it, so that one body answering many
  // clients is sent to all of them from one buffer; so do the wrappers that
  // forward it on purpose. Any other writer copies it through `write`.
  virtual void writeShared(std::shared_ptr<const std::string> body) {
    if (body) write(*body);
  }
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
