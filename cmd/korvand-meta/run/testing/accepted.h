// Whether a listening port on this machine has taken up the connections
// made to it: a test that holds a server's close with a connection of its
// own needs that connection accepted, not still waiting in the port's
// queue, where the listener's close would just drop it.
#pragma once

#include <chrono>
#include <string>

namespace korvand::cmd::korvand_meta::run::testing {

// Waits until the listening TCP socket on `address` ("127.0.0.1:port") has
// no connection waiting to be accepted; false when `limit` passes first or
// no such socket is found.
bool waitUntilAccepted(const std::string& address, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace korvand::cmd::korvand_meta::run::testing
