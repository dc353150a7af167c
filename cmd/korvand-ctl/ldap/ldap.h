// "ldap": the cluster's LDAP settings and the data nodes' LDAP user cache,
// through the meta node's LDAP endpoints. Six sub-commands read and upload
// the stored configuration, print a sample of it, verify a configuration and
// a login, purge the caches and warm them. The tool never parses the
// configuration text: it reads it from a file or standard input and sends it
// unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvand-ctl/cli/command.h"

namespace korvand::cmd::korvand_ctl::ldap {

// Reads set-config's and verify's "-" from standard input; shows the tool's
// option list under its usage.
struct Command : cli::Command {
  using cli::Command::Command;

  // `args` are the words after "ldap": the sub-command and its own words.
  Error Run(const std::vector<std::string>& args);
};

// The sub-commands; each refers to the ldap command for its settings and
// streams.
using Words = std::vector<std::string>;
struct GetConfigCommand { Command& command; Error Run(const Words& args); };
struct SetConfigCommand { Command& command; Error Run(const Words& args); };
struct SampleConfigCommand { Command& command; Error Run(const Words& args); };
struct VerifyCommand { Command& command; Error Run(const Words& args); };
struct PurgeCacheCommand { Command& command; Error Run(const Words& args); };
struct WarmCacheCommand { Command& command; Error Run(const Words& args); };

// The sample configuration that sample-config prints (without its line
// end): an example domain throughout, valid as it stands.
std::string_view sampleConfig();

}  // namespace korvand::cmd::korvand_ctl::ldap
