// A real node in the tests of the run command and the daemon's entry: the
// configuration file of a single node on loopback, and what its log says.
#pragma once

#include <string>

namespace korvand::cmd::korvand_meta::run::testing {

// A configuration file's text: a node whose meta directory is `metaDir`,
// whose two ports the system picks on 127.0.0.1, with short Raft timeouts.
// `head` holds the top-level settings and tables before [meta]; `meta`, more
// settings of [meta].
std::string loopbackNodeConfig(const std::string& metaDir, const std::string& head = "reporting-disabled = true\n",
                               const std::string& meta = "");

// The address in the first "Listening on TCP: " line of `log` (logfmt or
// JSON); empty when there is none yet.
std::string loggedClusterAddress(const std::string& log);

}  // namespace korvand::cmd::korvand_meta::run::testing
