// A server for the package's tests, on 127.0.0.1 with a port the system picks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "pkg/httpx/server.h"

namespace korvand::httpx::testing {

struct TestServer {
  std::unique_ptr<Server> server;
  std::string address;

  explicit TestServer(Handler handler, ServerOptions options = {}) {
    server = std::make_unique<Server>(std::move(handler), std::move(options));
    Error err = server->listen("127.0.0.1:0");
    EXPECT_FALSE(err) << err.text();
    address = server->boundAddress();
    server->start();
  }
  std::string url(std::string_view target, std::string_view scheme = "http") const {
    return std::string(scheme) + "://" + address + std::string(target);
  }
};

}  // namespace korvand::httpx::testing
