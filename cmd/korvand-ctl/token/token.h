// "token": prints a bearer token signed with the shared secret for the
// configured user, valid for -exp. It contacts no server; the control
// client only signs.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cmd/korvand-ctl/config/config.h"
#include "pkg/errors/errors.h"

namespace korvand::cmd::korvand_ctl::token {

extern const char* const kUsage;

class TokenCommand {
 public:
  TokenCommand(config::Config settings, std::ostream& out, std::ostream& err)
      : c(std::move(settings)), Stdout(out), Stderr(err) {}

  Error Run(const std::vector<std::string>& args);

  config::Config c;
  std::ostream& Stdout;
  std::ostream& Stderr;
};

}  // namespace korvand::cmd::korvand_ctl::token
