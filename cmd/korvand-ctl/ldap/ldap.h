// "ldap": the cluster's LDAP settings and the data nodes' LDAP user cache,
// through the meta node's LDAP endpoints. Six sub-commands read and upload
// the stored configuration, print a sample of it, verify a configuration and
// a login, purge the caches and warm them. The tool never parses the
// configuration text: it reads it from a file or standard input and sends it
// unchanged.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvand-ctl/config/config.h"
#include "pkg/errors/errors.h"

namespace korvand::cmd::korvand_ctl::ldap {

class Command {
 public:
  // `globalOptions` is the tool's option list, shown under the usage.
  Command(config::Config settings, std::istream& in, std::ostream& out, std::ostream& err,
          std::string globalOptions)
      : c(std::move(settings)), Stdin(in), Stdout(out), Stderr(err), globalOptions_(std::move(globalOptions)) {}

  // `args` are the words after "ldap": the sub-command and its own words.
  Error Run(const std::vector<std::string>& args);

  config::Config c;
  std::istream& Stdin;  // set-config and verify read "-" from it
  std::ostream& Stdout;
  std::ostream& Stderr;

 private:
  Error usage();
  std::string globalOptions_;
};

// The sub-commands; each refers to the ldap command for its settings and
// streams.
class GetConfigCommand {
 public:
  explicit GetConfigCommand(Command& command) : command_(command) {}
  Error Run(const std::vector<std::string>& args);

 private:
  Command& command_;
};

class SetConfigCommand {
 public:
  explicit SetConfigCommand(Command& command) : command_(command) {}
  Error Run(const std::vector<std::string>& args);

 private:
  Command& command_;
};

class SampleConfigCommand {
 public:
  explicit SampleConfigCommand(Command& command) : command_(command) {}
  Error Run(const std::vector<std::string>& args);

 private:
  Command& command_;
};

class VerifyCommand {
 public:
  explicit VerifyCommand(Command& command) : command_(command) {}
  Error Run(const std::vector<std::string>& args);

 private:
  Command& command_;
};

class PurgeCacheCommand {
 public:
  explicit PurgeCacheCommand(Command& command) : command_(command) {}
  Error Run(const std::vector<std::string>& args);

 private:
  Command& command_;
};

class WarmCacheCommand {
 public:
  explicit WarmCacheCommand(Command& command) : command_(command) {}
  Error Run(const std::vector<std::string>& args);

 private:
  Command& command_;
};

// The sample configuration that sample-config prints (without its line
// end): an example domain throughout, valid as it stands.
std::string_view sampleConfig();

}  // namespace korvand::cmd::korvand_ctl::ldap
