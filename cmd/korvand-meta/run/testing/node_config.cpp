/*
 * Builds the text of a single loopback node's configuration by plain concatenation, and picks the
 * address that such a node logs out of its output with a regular expression.
 */
#include "cmd/korvand-meta/run/testing/node_config.h"

#include <regex>

namespace korvand::cmd::korvand_meta::run::testing {

std::string loopbackNodeConfig(const std::string& metaDir, const std::string& head, const std::string& meta) {
  // `head` must end in a newline, or [meta] would join its last line.
  return head + "[meta]\ndir = \"" + metaDir +
         "\"\nbind-address = \"127.0.0.1:0\"\nhttp-bind-address = \"127.0.0.1:0\"\n"
         "election-timeout = \"200ms\"\nheartbeat-timeout = \"200ms\"\n" +
         meta;
}

std::string loggedClusterAddress(const std::string& log) {
  std::smatch found;
  if (!std::regex_search(log, found, std::regex(R"(Listening on TCP: ([0-9.]+:[0-9]+))"))) return {};
  return found[1];
}

}  // namespace korvand::cmd::korvand_meta::run::testing
