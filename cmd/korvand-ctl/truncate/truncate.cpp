/*
 * Parses the delay, passes it to the meta client in one request and confirms on standard output.
 */
#include "cmd/korvand-ctl/truncate/truncate.h"

#include <chrono>
#include <ostream>

namespace korvand::cmd::korvand_ctl::truncate {

Error Command::Run(const cli::Words& args) {
  flag::FlagSet flags("truncate-shards");
  const int64_t* delay = flags.Duration("delay", std::chrono::nanoseconds(std::chrono::minutes(1)).count(),
                                        "duration from now to truncate shards");
  if (Error err = parse(flags, args,
                        cli::synopsis("[options] truncate-shards [-delay DELAY]",
                                      "Truncates current shards so that writes will include new nodes"))) {
    return err;
  }
  // The flag counts nanoseconds, so the default minute is sent as 60,000,000,000. An error returns
  // here, so the confirmation appears only after the call succeeded.
  if (Error err = client().TruncateShards(std::chrono::nanoseconds(*delay))) return err;
  Stdout << "Truncated shards.\n" << std::flush;
  return {};
}

}  // namespace korvand::cmd::korvand_ctl::truncate
