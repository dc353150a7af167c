/*
 * Serves scripted HTTP answers from one accepting thread and one blocking thread per connection,
 * all working on a shared State. A connection thread reads a request, records it, wakes the
 * waiters, picks the script of its path and plays the answer, then goes on to the next request
 * unless the answer or the peer ends the connection. One mutex guards the scripts, the records and
 * the set of open sockets, and one condition variable serves both arriving requests and the stop.
 * Stopping sets a flag, wakes every blocked thread and joins them before the listener is closed.
 */
#include "tests/fakes/http_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace korvand::tests::fakes {

namespace {

// A status outside this list, such as 418, gets the placeholder "Status" unless the answer brings
// its own reason.
std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into an error; without it SIGPIPE would kill the test process.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// The threads hold a plain pointer to this, so they must be joined before it goes away. The
// listener and the address are set before the first thread starts and need no lock.
struct HttpStub::State {
  int listener = -1;
  std::string address;
  std::thread acceptor;

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable changed;  // a request arrived, or the stub stops
  bool stopping = false;
  std::map<std::string, std::vector<Script>, std::less<>> scripts;  // by path; the last one stays
  std::vector<StubRequest> received;
  std::set<int> connections;  // open sockets, shut down by stop
  std::vector<std::thread> workers;
  uint64_t accepted = 0;

  std::optional<StubAnswer> answerFor(const StubRequest& req) {
    Script script;
    {
      std::lock_guard lock(mu);
      auto it = scripts.find(req.path);
      if (it == scripts.end() || it->second.empty()) return StubAnswer::of(404);
      // The script is copied under the lock and called after it is released, so a script may
      // itself call the stub without a deadlock. With answers 500 and 200 queued, the first
      // request takes 500 and removes it; 200 is then alone and is never removed.
      script = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
    }
    return script(req);
  }

  // Reads one request; false when the connection ended first.
  static bool readRequest(int fd, std::string& buffer, StubRequest& req) {
    size_t headerEnd;
    // The buffer may already hold the start of this request, or all of it, left over from the
    // previous read.
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, buffer)) return false;
    }
    // These views point into buffer, so everything needed is copied out before the header is
    // erased and more is read.
    std::string_view head(buffer.data(), headerEnd);
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    // The target lies between the first and the last space: in "GET /a?b=1 HTTP/1.1" these are at
    // 3 and 10, which leaves the six characters "/a?b=1". A line with fewer than two spaces ends
    // the connection.
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    req.method = std::string(requestLine.substr(0, sp1));
    req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    size_t length = 0;
    // Each turn starts behind the line break found last; after the last line the search yields
    // npos and ends the loop. A request without header lines never enters it.
    while (lineEnd != std::string_view::npos && lineEnd < head.size()) {
      size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.header.add(line.substr(0, colon), value);
    }
    if (auto text = req.header.get("Content-Length"); !text.empty()) length = std::strtoull(std::string(text).c_str(), nullptr, 10);
    // Drops the header and its blank line but keeps body bytes that came in the same packet.
    buffer.erase(0, headerEnd + 4);
    while (buffer.size() < length) {
      if (!readMore(fd, buffer)) return false;
    }
    req.body = buffer.substr(0, length);
    // Bytes beyond the body belong to the next request and stay in the buffer.
    buffer.erase(0, length);
    req.at = std::chrono::steady_clock::now();
    return true;
  }

  // Appends what one recv delivers. It returns false on an error or at the end of the stream,
  // which is also how the shutdown in stop gets a reading thread out of here.
  static bool readMore(int fd, std::string& buffer) {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  // Waits `d`, or until the stub stops; false when it stops.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The condition is also notified for every arriving request; the predicate keeps those wakeups
    // from cutting the pause short.
    return !changed.wait_for(lock, d, [&] { return stopping; });
  }

  void serve(int fd, uint64_t connection) {
    std::string buffer;
    for (;;) {
      StubRequest req;
      req.connection = connection;
      if (!readRequest(fd, buffer, req)) break;
      {
        // Recorded before anything is sent, so a client that has its answer will also find its
        // request in the records.
        std::lock_guard lock(mu);
        received.push_back(req);
      }
      changed.notify_all();
      std::optional<StubAnswer> answer = answerFor(req);
      if (answer->action == StubAnswer::Action::Drop) break;
      // The 24 hours only stand for "until the stub stops", since stopping ends the pause at once.
      if (answer->action == StubAnswer::Action::NeverAnswer) {
        (void)pause(std::chrono::hours(24));
        break;
      }
      // Trickle is left out because it spends its delay before each piece instead.
      if (answer->action != StubAnswer::Action::Trickle && answer->delay.count() > 0 && !pause(answer->delay)) break;
      std::string out = "HTTP/1.1 " + std::to_string(answer->status) + " " +
                        (answer->reason.empty() ? reasonPhrase(answer->status) : answer->reason) + "\r\n";
      bool announced = false;
      for (const auto& [name, value] : answer->headers) {
        out += name + ": " + value + "\r\n";
        // A scripted length suppresses the computed one, which lets a test announce a length that
        // differs from the body.
        announced = announced || httpx::canonicalKey(name) == "Content-Length";
      }
      if (!announced) out += "Content-Length: " + std::to_string(answer->body.size()) + "\r\n";
      out += "\r\n";
      // Half is rounded down: of a 10-byte body 5 bytes go out under a length of 10, so the client
      // is left waiting for the rest.
      if (answer->action == StubAnswer::Action::CloseMidBody || answer->action == StubAnswer::Action::StallMidBody) {
        out += answer->body.substr(0, answer->body.size() / 2);
        (void)sendAll(fd, out);
        if (answer->action == StubAnswer::Action::StallMidBody) (void)pause(std::chrono::hours(24));
        break;
      }
      if (answer->action == StubAnswer::Action::Trickle) {
        if (!sendAll(fd, out)) break;
        size_t pieces = static_cast<size_t>(std::max(answer->pieces, 1));
        // Rounded up, so 10 bytes in 3 pieces go out as 4, 4 and 2. A short body can take fewer
        // pieces than asked: 5 bytes in 4 pieces go out as 2, 2 and 1. An empty body gives a size
        // of 0, but then the loop does not run.
        size_t size = (answer->body.size() + pieces - 1) / pieces;
        bool ok = true;
        for (size_t at = 0; ok && at < answer->body.size(); at += size) {
          ok = pause(answer->delay) && sendAll(fd, std::string_view(answer->body).substr(at, size));
        }
        if (!ok) break;
        continue;
      }
      out += answer->body;
      if (!sendAll(fd, out)) break;
    }
    // Erasing and closing happen under one lock. Otherwise stop could shut down a descriptor
    // number that had been closed and given to another socket meanwhile.
    std::lock_guard lock(mu);
    connections.erase(fd);
    ::close(fd);
  }

  void acceptLoop() {
    for (;;) {
      pollfd p{listener, POLLIN, 0};
      // The 50 ms limit lets the loop notice a stop even when no client connects.
      int ready = ::poll(&p, 1, 50);
      {
        std::lock_guard lock(mu);
        if (stopping) return;
      }
      if (ready <= 0) continue;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      // The stop may have come after the check above. Its pass over the open connections is then
      // over, and a worker started now would not be woken by it.
      if (stopping) {
        ::close(fd);
        return;
      }
      connections.insert(fd);
      uint64_t connection = ++accepted;
      workers.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
  }
};

namespace {

// A listening socket on 127.0.0.1:`port` (0: the system picks), or -1.
int listenOnLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A fixed port is bound again by the next test while the last one's
  // connections linger in TIME_WAIT; a port still listened on stays refused.
  int on = 1;
  if (fd >= 0 && port != 0) (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The checks run in order, so bind is not tried without a socket; a failure of any of them gives
  // -1.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

HttpStub::HttpStub() : HttpStub(listenOnLoopback(0)) {}

HttpStub::HttpStub(int listener) : state_(std::make_shared<State>()) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // A test cannot go on without its server, so this aborts. onPort tests the descriptor first and
  // returns null for a taken port instead.
  if (listener < 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "http stub: listen on loopback: %s\n", std::strerror(errno));
    std::abort();
  }
  state_->listener = listener;
  state_->address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // Started last, because the thread reads the listener at once.
  state_->acceptor = std::thread([s = state_.get()] { s->acceptLoop(); });
}

std::unique_ptr<HttpStub> HttpStub::onPort(int port) {
  int fd = listenOnLoopback(port);
  if (fd < 0) return nullptr;
  return std::unique_ptr<HttpStub>(new HttpStub(fd));
}

HttpStub::~HttpStub() { stop(); }

std::string HttpStub::address() const { return state_->address; }

void HttpStub::script(std::string path, StubAnswer answer) {
  script(std::move(path), [answer = std::move(answer)](const StubRequest&) { return answer; });
}

void HttpStub::script(std::string path, Script answer) {
  std::lock_guard lock(state_->mu);
  // Replaces whatever the path had, including the rest of a sequence.
  state_->scripts[std::move(path)] = {std::move(answer)};
}

void HttpStub::sequence(std::string path, std::vector<StubAnswer> answers) {
  std::vector<Script> scripts;
  for (auto& answer : answers) scripts.push_back([answer = std::move(answer)](const StubRequest&) { return answer; });
  std::lock_guard lock(state_->mu);
  // An empty list leaves the path answering 404, like a path without a script.
  state_->scripts[std::move(path)] = std::move(scripts);
}

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

std::vector<StubRequest> HttpStub::requests(std::string_view path) const {
  std::vector<StubRequest> out;
  // Works on the copy that requests() returns, so moving out of it leaves the records intact.
  for (auto& req : requests()) {
    if (req.path == path) out.push_back(std::move(req));
  }
  return out;
}

bool HttpStub::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Counts the requests recorded since the last clear, and gives false when the time runs out.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->received.size() >= n; });
}

size_t HttpStub::openConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections.size();
}

void HttpStub::clear() {
  std::lock_guard lock(state_->mu);
  // Scripts and connection numbers are kept; only the records go.
  state_->received.clear();
}

void HttpStub::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->stopping = true;
    // Shutdown, unlike close, wakes a thread blocked in recv and leaves the descriptor for that
    // thread to close.
    for (int fd : state_->connections) ::shutdown(fd, SHUT_RDWR);
  }
  state_->changed.notify_all();
  // Once the acceptor is gone no worker can be added, so the list taken below is complete.
  if (state_->acceptor.joinable()) state_->acceptor.join();
  {
    std::lock_guard lock(state_->mu);
    // The workers are joined without the lock, since each needs it to remove its connection before
    // it ends.
    workers = std::move(state_->workers);
  }
  for (auto& worker : workers) worker.join();
  ::close(state_->listener);
}

}  // namespace korvand::tests::fakes
