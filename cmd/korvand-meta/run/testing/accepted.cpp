#include "cmd/korvand-meta/run/testing/accepted.h"

#include <fstream>
#include <optional>
#include <sstream>

#include "tests/support/scratch_dir.h"

namespace korvand::cmd::korvand_meta::run::testing {

namespace {

// The accept queue's length of the IPv4 socket listening on `port`, from
// /proc/net/tcp, where a listening socket's receive queue is that length.
std::optional<unsigned long> acceptQueue(unsigned port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
      continue;
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

}  // namespace

bool waitUntilAccepted(const std::string& address, std::chrono::milliseconds limit) {
  unsigned port = static_cast<unsigned>(std::stoul(address.substr(address.rfind(':') + 1)));
  return testsupport::waitUntil(
      [&] {
        auto queued = acceptQueue(port);
        return queued && *queued == 0;
      },
      limit);
}

}  // namespace korvand::cmd::korvand_meta::run::testing
