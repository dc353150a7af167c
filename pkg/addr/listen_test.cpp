/*
 * Runs listenTCP on real loopback sockets and checks the exact error texts for malformed
 * addresses. The io_context is never run, because resolving, binding and listening all finish
 * inside the call.
 */
#include "pkg/addr/listen.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace korvand::addr {
namespace {

TEST(ListenTCP, BindsLoopbackWithAPortThePickerChooses) {
  boost::asio::io_context io;
  // The second address has an empty port, which must behave like "0".
  for (const char* address : {"127.0.0.1:0", "127.0.0.1:", "[::1]:0"}) {
    auto acceptor = listenTCP(io.get_executor(), address);
    if (!acceptor && std::string_view(address).starts_with("[")) continue;  // a host without IPv6
    ASSERT_TRUE(acceptor.has_value()) << address << ": " << acceptor.error().text();
    // The acceptor reports the port the system assigned, not the 0 that was asked for.
    EXPECT_NE(acceptor->local_endpoint().port(), 0) << address;
  }
}

TEST(ListenTCP, MalformedAddressesAreRefusedWithTheirReason) {
  boost::asio::io_context io;
  struct Case {
    const char* address;
    const char* error;
  };
  // The address appears twice in each text: once from the listen prefix and once from the split's
  // own error, which is kept whole. These fail before anything is resolved.
  for (const Case& c : {
           Case{"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
           Case{"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
           Case{"[::1:80", "listen tcp [::1:80: address [::1:80: missing ']' in address"},
       }) {
    auto acceptor = listenTCP(io.get_executor(), c.address);
    ASSERT_FALSE(acceptor.has_value()) << c.address;
    EXPECT_EQ(acceptor.error().text(), c.error);
  }
}

}  // namespace
}  // namespace korvand::addr
