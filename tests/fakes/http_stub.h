// HttpStub: a scripted HTTP/1.1 server on a raw loopback socket, for tests
// of HTTP clients. Each path gets its own answer (status, reason phrase,
// headers, body, a delay before answering), or can be told never to answer
// or to close the connection halfway through the body. Every request is
// recorded as it arrived, with the time it did. A path without a script is
// answered 404 with an empty body.
//
// The stub parses only what clients send it: a request line, header lines
// and a body of "Content-Length" bytes. Connections are kept open between
// requests, one thread each. All members are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/httpx/header.h"

namespace korvand::tests::fakes {

struct StubRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target up to "?"
  std::string query;   // after "?", without it
  httpx::Header header;
  std::string body;
  uint64_t connection = 0;  // 1 for the first connection accepted, and so on
  std::chrono::steady_clock::time_point at;  // when the request was read whole
};

struct StubAnswer {
  enum class Action {
    Answer,        // answer after `delay`
    NeverAnswer,   // read the request and stay silent until the stub stops
    CloseMidBody,  // send the header and half the body (announcing all of it), then close
    StallMidBody,  // send the header and half the body, then stay silent until the stub stops
    Trickle,       // send the body in `pieces` parts, `delay` before each
    Drop,          // close the connection without answering, as a node that dies would
  };
  Action action = Action::Answer;
  int status = 200;
  std::string reason;  // empty: the usual phrase of the status
  std::vector<std::pair<std::string, std::string>> headers;  // a "Content-Length" here replaces the true one
  std::string body;
  std::chrono::milliseconds delay{0};
  int pieces = 1;  // Trickle only

  static StubAnswer of(int status, std::string body = {}) {
    StubAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  // A JSON body with its content type.
  static StubAnswer json(int status, std::string body) {
    StubAnswer a = of(status, std::move(body));
    a.headers.emplace_back("Content-Type", "application/json");
    return a;
  }
  // A redirect to `location`.
  static StubAnswer redirect(std::string location, int status = 307) {
    StubAnswer a = of(status);
    a.headers.emplace_back("Location", std::move(location));
    return a;
  }
  static StubAnswer silent() {
    StubAnswer a;
    a.action = Action::NeverAnswer;
    return a;
  }
  static StubAnswer cutShort(std::string body) {
    StubAnswer a = of(200, std::move(body));
    a.action = Action::CloseMidBody;
    return a;
  }
  static StubAnswer stalled(std::string body) {
    StubAnswer a = of(200, std::move(body));
    a.action = Action::StallMidBody;
    return a;
  }
  static StubAnswer dropped() {
    StubAnswer a;
    a.action = Action::Drop;
    return a;
  }
  static StubAnswer trickle(std::string body, int pieces, std::chrono::milliseconds every) {
    StubAnswer a = of(200, std::move(body));
    a.action = Action::Trickle;
    a.pieces = pieces;
    a.delay = every;
    return a;
  }
};

class HttpStub {
 public:
  using Script = std::function<StubAnswer(const StubRequest&)>;

  HttpStub();   // listens on 127.0.0.1 with a port the system picks
  // Listens on 127.0.0.1:`port`, for clients that look for a service on its
  // standard port; none when the port is taken.
  static std::unique_ptr<HttpStub> onPort(int port);
  ~HttpStub();  // stops
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  std::string address() const;  // "127.0.0.1:port"
  std::string url(std::string_view target = "") const { return "http://" + address() + std::string(target); }

  // The answer to every later request for `path` (the target without its
  // query): fixed, or computed from the request.
  void script(std::string path, StubAnswer answer);
  void script(std::string path, Script answer);
  // The answers to the next requests for `path`, one each, in order; the
  // last one stands for every request after them.
  void sequence(std::string path, std::vector<StubAnswer> answers);

  std::vector<StubRequest> requests() const;
  std::vector<StubRequest> requests(std::string_view path) const;
  // True once `n` requests in all have arrived within `timeout`.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections open right now.
  size_t openConnections() const;
  // Forgets the requests recorded so far.
  void clear();

  // Closes the listener and every connection (a silent answer ends too) and
  // joins every thread. Idempotent.
  void stop();

  struct State;

 private:
  explicit HttpStub(int listener);  // takes the listening socket
  std::shared_ptr<State> state_;
};

}  // namespace korvand::tests::fakes
