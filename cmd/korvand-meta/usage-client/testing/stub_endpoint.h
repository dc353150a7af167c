// A usage-statistics endpoint for tests: an HTTP server on a loopback port
// that records every request and answers with a chosen status and body, or
// holds the connection without answering. Its own thread serves one
// connection at a time; all members are thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvand::cmd::korvand_meta::usage_client::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string contentType;
  std::string authorization;  // "X-Authorization", empty when absent
  bool hasAuthorization = false;
  std::string body;
  std::string proxyAuthorization;
};

class StubEndpoint {
 public:
  StubEndpoint();
  ~StubEndpoint();

  std::string url() const;  // "http://127.0.0.1:<port>"
  void answer(int status, std::string body);
  // Requests are read but never answered until the stub is destroyed.
  void hang();

  std::vector<ReceivedRequest> requests() const;
  // Waits up to `seconds` for at least `n` requests.
  bool waitForRequests(size_t n, int seconds) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvand::cmd::korvand_meta::usage_client::testing
