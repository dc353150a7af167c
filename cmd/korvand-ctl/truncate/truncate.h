// "truncate-shards [-delay d]": the current shard groups end at now plus the
// delay, so that later writes go to new groups, which include nodes added
// since.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "cmd/korvand-ctl/config/config.h"
#include "pkg/errors/errors.h"

namespace korvand::cmd::korvand_ctl::truncate {


class Command {
 public:
  Command(config::Config settings, std::ostream& out, std::ostream& err)
      : c(std::move(settings)), Stdout(out), Stderr(err) {}

  Error Run(const std::vector<std::string>& args);

  config::Config c;
  std::ostream& Stdout;
  std::ostream& Stderr;
};

}  // namespace korvand::cmd::korvand_ctl::truncate
