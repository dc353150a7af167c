/*
 * Checks splitting, the replacement of ports and hosts, and the dynamic-port test, mostly with
 * tables of inputs and expected texts that a loop runs row by row. One test binds a real loopback
 * socket, so that the overload of ActualPort taking a descriptor is compared with what the system
 * reports.
 */
#include "pkg/addr/addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace korvand::addr {
namespace {

TEST(AddrSplit, Forms) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  } cases[] = {
      {":8091", "", "8091"},
      {"localhost:0", "localhost", "0"},
      {"[::1]:8089", "::1", "8089"},
      {"[::]:", "::", ""},
      {"host:", "host", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
  };
  // Brackets are taken off the host and a zone such as "%eth0" stays in it. Host or port may be
  // empty as long as the colon is there.
  for (const auto& c : cases) {
    auto got = splitHostPort(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->first, c.host);
    EXPECT_EQ(got->second, c.port);
  }
}

TEST(AddrSplit, Errors) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"localhost", "address localhost: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]80:1", "address [::1]80:1: missing port in address"},
      {"[::1]:80:1", "address [::1]:80:1: too many colons in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
  };
  // Each row reaches a different check or branch. "::1:80" splits at its last colon and leaves the
  // host "::1", which holds colons without brackets; "a[b:80" does not start with a bracket, so
  // the scan of the whole text finds the stray one.
  for (const auto& c : cases) {
    auto got = splitHostPort(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(AddrActualPort, TakesOnlyThePortFromTheListener) {
  struct Case {
    const char* bound;
    const char* configured;
    const char* result;
  } cases[] = {
      {"[::]:8091", ":0", ":8091"},
      {"127.0.0.1:8091", "localhost:0", "localhost:8091"},
      {"[::1]:8091", "[::1]:0", "[::1]:8091"},
      {"10.0.0.5:8091", "meta1.example:0", "meta1.example:8091"},
  };
  for (const auto& c : cases) {
    auto got = ActualPort(c.bound, c.configured);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.result);
  }
  // The error names the configured address, since the bound one is well formed.
  auto missing = ActualPort("127.0.0.1:8091", "localhost");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "address localhost: missing port in address");
}

TEST(AddrActualPort, RealListener) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for a free port, so the test cannot collide with one in use.
  in.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof in;
  // Overwrites `in` with the bound address, which gives the expected port without going through
  // ActualPort.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len), 0);
  std::string port = std::to_string(ntohs(in.sin_port));
  // The descriptor must still be open for this call. It is closed before the assertions, so a
  // failing one does not leak it.
  auto got = ActualPort(fd, "localhost:0");
  ::close(fd);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "localhost:" + port);
}

TEST(AddrDefaultHost, Forms) {
  struct Case {
    const char* defaultHost;
    const char* addr;
    const char* result;
  } cases[] = {
      {"localhost", ":8091", "localhost:8091"},
      {"localhost", "0.0.0.0:8091", "localhost:8091"},
      {"localhost", "[::]:8091", "localhost:8091"},
      {"localhost", "127.0.0.1:8091", "127.0.0.1:8091"},
      {"localhost", "[0:0:0:0:0:0:0:0]:8091", "[0:0:0:0:0:0:0:0]:8091"},  // only the exact texts are wildcards
      {"fe80::1", ":8091", "[fe80::1]:8091"},
      {"meta1", "[::1]:8089", "[::1]:8089"},
  };
  for (const auto& c : cases) {
    auto got = DefaultHost(c.defaultHost, c.addr);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.result);
  }
  // A bare host is an error: only the host has a default, not the port.
  auto missing = DefaultHost("localhost", "meta1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "address meta1: missing port in address");
}

TEST(AddrDynamicPort, Forms) {
  struct Case {
    const char* addr;
    bool dynamic;
  } cases[] = {
      {":0", true}, {"localhost:", true}, {"localhost", true}, {":8091", false}, {"[::]:00", false},
  };
  // "localhost" has no port and cannot be split, which counts as dynamic. "00" is compared as
  // text, not as a number, so it does not equal "0".
  for (const auto& c : cases) EXPECT_EQ(IsDynamicPort(c.addr), c.dynamic) << c.addr;
}

}  // namespace
}  // namespace korvand::addr
