#include "cmd/korvand-ctl/token/token.h"

#include <chrono>
#include <ostream>

#include "cmd/korvand-ctl/cli/cli.h"
#include "pkg/flag/flag.h"

namespace korvand::cmd::korvand_ctl::token {

const char* const kUsage =
    "Usage: korvand-ctl -auth-type jwt -secret <shared secret> token [options]\n"
    "    Generates a signed JWT token\n"
    "\n";

Error TokenCommand::Run(const std::vector<std::string>& args) {
  flag::FlagSet flags("token");
  const int64_t* exp = flags.Duration("exp", std::chrono::nanoseconds(std::chrono::minutes(1)).count(),
                                      "token will expire after this duration");
  if (Error err = cli::parseOptions(flags, args, kUsage, Stdout, Stderr)) return err;

  meta::control::Client client = c.NewControlClient(Stdout, Stderr);
  auto token = client.Token(std::chrono::nanoseconds(*exp));
  client.Close();
  if (!token) return token.error();
  Stdout << *token << '\n' << std::flush;
  return {};
}

}  // namespace korvand::cmd::korvand_ctl::token
