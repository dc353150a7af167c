#include "cmd/korvand-ctl/truncate/truncate.h"

#include <chrono>
#include <ostream>

#include "cmd/korvand-ctl/cli/cli.h"
#include "pkg/flag/flag.h"

namespace korvand::cmd::korvand_ctl::truncate {

Error Command::Run(const std::vector<std::string>& args) {
  flag::FlagSet flags("truncate-shards");
  const int64_t* delay = flags.Duration("delay", std::chrono::nanoseconds(std::chrono::minutes(1)).count(),
                                        "duration from now to truncate shards");
  if (Error err = cli::parseOptions(flags, args,
                                    "Usage: korvand-ctl [options] truncate-shards [-delay DELAY]\n"
                                    "    Truncates current shards so that writes will include new nodes\n\n",
                                    Stdout, Stderr)) {
    return err;
  }
  meta::control::Client client = c.NewControlClient(Stdout, Stderr);
  cli::Deferred closing([&client] { client.Close(); });
  if (Error err = client.TruncateShards(std::chrono::nanoseconds(*delay))) return err;
  Stdout << "Truncated shards.\n" << std::flush;
  return {};
}

}  // namespace korvand::cmd::korvand_ctl::truncate
