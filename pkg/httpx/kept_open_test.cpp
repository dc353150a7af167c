// Tests of kept-open connections that send their next request as soon as
// they have their answer.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/httpx/server.h"
#include "pkg/httpx/testing/server.h"
#include "tests/support/network.h"

namespace korvand::httpx {
namespace {

using testing::TestServer;
using testsupport::RawClient;

// Many kept-open connections on one network thread, each sending its next
// request as soon as it has its answer: a connection's next header then
// mostly arrives while the others are served, and is taken at once when
// its turn comes. Each connection must get the answer to each of its own
// requests, once and in order, and nothing more.
TEST(Server, ManyKeptOpenConnectionsEachGetTheAnswersToTheirOwnRequests) {
  constexpr int kConnections = 16;
  constexpr int kRequests = 150;
  for (bool runInline : {true, false}) {
    SCOPED_TRACE(runInline ? "answered on the network thread" : "answered on a worker");
    ServerOptions options;
    options.networkThreads = 1;
    options.workerThreads = 2;
    if (runInline) options.runsInline = [](const Request&) { return true; };
    TestServer ts([](Request& r, ResponseWriter& w) { w.write(r.path); }, options);
    std::vector<std::string> failures(kConnections);
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back([&, c] {
        RawClient raw(ts.address);
        for (int i = 0; i < kRequests && failures[c].empty(); ++i) {
          std::string path = "/" + std::to_string(c) + "/" + std::to_string(i);
          raw.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
          std::string head = raw.readHead();
          size_t at = head.find("Content-Length: ");
          if (!head.starts_with("HTTP/1.1 200") || at == std::string::npos) {
            failures[c] = "request " + path + ": reply " + head;
            break;
          }
          std::string body = raw.readExactly(std::stoul(head.substr(at + 16)));
          if (body != path) failures[c] = "request " + path + " was answered with " + body;
        }
      });
    }
    for (std::thread& t : clients) t.join();
    for (int c = 0; c < kConnections; ++c) EXPECT_EQ(failures[c], "") << "connection " << c;
  }
}

}  // namespace
}  // namespace korvand::httpx
