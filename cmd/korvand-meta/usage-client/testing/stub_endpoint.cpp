/*
 * Runs a small HTTP server on a loopback port, with one thread that serves one connection after
 * another. Each complete request is recorded and then answered with the current status and body,
 * or held without an answer when hanging is set. The test's thread changes the settings and reads
 * the records under the same mutex. Destruction sets the stopping flag, wakes the server thread
 * from either of its waits and joins it.
 */
#include "cmd/korvand-meta/usage-client/testing/stub_endpoint.h"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace korvand::cmd::korvand_meta::usage_client::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct StubEndpoint::Impl {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The socket listens from here on, so a client may
  // connect before the thread reaches accept.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable changed;  // notified on each request and at the end
  int status = 200;
  std::string body = "{}";
  bool hanging = false;
  bool stopping = false;
  std::vector<ReceivedRequest> received;
  std::thread thread;

  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) return;
      {
        std::lock_guard lock(mu);
        // Checked before the read, because the destructor's own connection sends nothing and a
        // read from it would block.
        if (stopping) return;
      }
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) continue;
      ReceivedRequest r{std::string(req.method_string()), std::string(req.target()),
                        std::string(req[http::field::content_type]), "", false, req.body(),
                        std::string(req[http::field::proxy_authorization])};
      if (auto it = req.find("X-Authorization"); it != req.end()) {
        r.hasAuthorization = true;
        r.authorization = std::string(it->value());
      }
      std::unique_lock lock(mu);
      // Recorded before the answer is written, so a test whose call has returned an answer finds
      // its request in requests().
      received.push_back(std::move(r));
      changed.notify_all();
      if (hanging) {
        // The wait gives up the mutex, so requests() and the destructor can go on, while the open
        // socket keeps the client waiting.
        changed.wait(lock, [&] { return stopping; });
        return;
      }
      // 11 stands for HTTP/1.1. Status and body are copied under the lock, which is released
      // before the write so that a slow client does not block the test's thread.
      http::response<http::string_body> res{static_cast<http::status>(status), 11};
      res.body() = body;
      res.prepare_payload();
      lock.unlock();
      http::write(socket, res, ec);
    }
  }
};

StubEndpoint::StubEndpoint() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([this] { impl_->serve(); });
}

StubEndpoint::~StubEndpoint() {
  {
    std::lock_guard lock(impl_->mu);
    // Set before the wake-up connection is made, so that serve sees it once accept returns.
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  // Wake a blocked accept with a connection of our own.
  boost::system::error_code ec;
  tcp::socket wake(impl_->io);
  wake.connect(impl_->acceptor.local_endpoint(), ec);
  impl_->thread.join();
}

std::string StubEndpoint::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void StubEndpoint::answer(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->status = status;
  impl_->body = std::move(body);
}

void StubEndpoint::hang() {
  std::lock_guard lock(impl_->mu);
  impl_->hanging = true;
}

std::vector<ReceivedRequest> StubEndpoint::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

bool StubEndpoint::waitForRequests(size_t n, int seconds) const {
  std::unique_lock lock(impl_->mu);
  // False when the time runs out with fewer than `n` requests recorded.
  return impl_->changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return impl_->received.size() >= n; });
}

}  // namespace korvand::cmd::korvand_meta::usage_client::testing
